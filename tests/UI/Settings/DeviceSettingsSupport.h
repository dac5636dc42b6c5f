#pragma once

#include "App/AppModel.h"
#include "Net/TrustStore.h"
#include "Net/URLSessionFetcher.h"
#include "Storage/MemoryCredentialStore.h"
#include "Storage/MemoryKeyValueStore.h"
#include "Storage/SettingsStore.h"
#include "support/RunTask.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QHostAddress>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QWidget>

#include <memory>

namespace daze::test {

inline quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

// A model in memory whose device operations reach the simulators: its own fetcher and pins, the
// vendor probe's fixed ports closed (or a Reolink simulator's), passwords in memory.
struct DeviceSettingsFixture
{
    QTemporaryDir dir;
    TrustStore trust { dir.filePath(QStringLiteral("pins.conf")) };
    URLSessionFetcher fetcher { trust };
    std::shared_ptr<MemoryCredentialStore> credentials = std::make_shared<MemoryCredentialStore>();
    std::unique_ptr<AppModel> model;

    explicit DeviceSettingsFixture(quint16 reolinkHTTP = 0, std::shared_ptr<LumoraNVRTransport> lumora = {})
    {
        AppModelServices services;
        services.detectionDefaults = std::make_shared<MemoryKeyValueStore>();
        services.trustStore = &trust;
        services.management.fetcher = &fetcher;
        services.management.probe.trust = &trust;
        services.management.probe.ports.foscam = { closedPort() };
        services.management.probe.ports.reolinkHTTP = reolinkHTTP ? reolinkHTTP : closedPort();
        services.management.probe.ports.reolinkHTTPS = closedPort();
        services.management.lumoraTransport = std::move(lumora);
        model = std::make_unique<AppModel>(
            credentials, std::make_shared<SettingsStore>(std::make_shared<MemoryKeyValueStore>()), false,
            std::move(services));
    }
    ~DeviceSettingsFixture()
    {
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (widget->isVisible())
                widget->close();
        spinFor(std::chrono::milliseconds(0));
    }

    CameraConfig add(const QString &name, quint16 port, const CameraTransport &transport,
                     const QString &password = QStringLiteral("secret"),
                     const QString &host = QStringLiteral("127.0.0.1"))
    {
        CameraConfig camera;
        camera.id = QUuid::createUuid();
        camera.name = name;
        camera.host = host;
        camera.port = port;
        camera.username = QStringLiteral("admin");
        camera.transport = transport;
        model->cameraList().addCamera(camera, password);
        return camera;
    }
};

} // namespace daze::test

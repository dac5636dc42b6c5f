#pragma once

#include "App/AppModel.h"
#include "Base/UuidText.h"
#include "Net/TrustStore.h"
#include "Storage/MemoryCredentialStore.h"
#include "Storage/MemoryKeyValueStore.h"
#include "Storage/SettingsStore.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QWidget>

#include <memory>

namespace daze::test {

// A model over stores in memory, without live sources, whose certificate pins live in a file
// of the test's own.
struct SettingsFixture
{
    QTemporaryDir pinsDir;
    TrustStore trust { pinsDir.filePath(QStringLiteral("pins.conf")) };
    std::shared_ptr<MemoryCredentialStore> credentials = std::make_shared<MemoryCredentialStore>();
    std::unique_ptr<AppModel> model;

    SettingsFixture()
    {
        AppModelServices services;
        services.detectionDefaults = std::make_shared<MemoryKeyValueStore>();
        services.trustStore = &trust;
        model = std::make_unique<AppModel>(
            credentials, std::make_shared<SettingsStore>(std::make_shared<MemoryKeyValueStore>()), false,
            std::move(services));
    }
    ~SettingsFixture()
    {
        // Dialogs a test left open go before the model they point at.
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (widget->isVisible())
                widget->close();
        spinFor(std::chrono::milliseconds(0));
    }

    CameraConfig addCamera(const QString &name, const QString &host, const CameraTransport &transport,
                           const QString &password = QString())
    {
        CameraConfig camera;
        camera.id = QUuid::createUuid();
        camera.name = name;
        camera.host = host;
        camera.port = 554;
        camera.username = QStringLiteral("admin");
        camera.transport = transport;
        model->cameraList().addCamera(camera, password);
        return camera;
    }

    std::optional<QString> storedPassword(const QUuid &id) const
    {
        const QMap<QString, QString> entries = credentials->entries();
        const QString key = uuidText(id);
        return entries.contains(key) ? std::optional(entries.value(key)) : std::nullopt;
    }
};

inline void pressReturn(QWidget *widget)
{
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
    QApplication::sendEvent(widget, &release);
}

// A choice in a picker as the user makes it: the entry becomes current and the picker reports
// it as activated (a choice made by code reports nothing of the kind).
inline void choose(QComboBox *picker, const QString &text)
{
    const int index = picker->findText(text);
    EXPECT_GE(index, 0) << text.toStdString();
    picker->setCurrentIndex(index);
    Q_EMIT picker->activated(index);
}

} // namespace daze::test

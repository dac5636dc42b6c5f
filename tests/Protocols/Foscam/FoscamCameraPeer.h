#pragma once

#include "Model/JsonCoding.h"
#include "Net/HTTPFetching.h"
#include "support/PeerControl.h"
#include "support/TestSupport.h"

#include <nlohmann/json.hpp>

#include <QList>
#include <QStringList>
#include <QUrl>

namespace daze::test {

// tests/peers/foscam_camera.py: Foscam cameras' CGI, one HTTP port per camera, each steered and
// read through its /control address (the device, the clock's behaviour, faults, the request log).
class FoscamCameraPeer
{
public:
    bool start(int cameras = 1, const QStringList &extra = {})
    {
        QStringList args = { peerScript(QStringLiteral("foscam_camera.py")), QStringLiteral("--cameras"),
                             QString::number(cameras) };
        args << extra;
        // A camera listening on another loopback address ("--host 127.0.0.2") is steered there.
        if (const qsizetype at = extra.indexOf(QStringLiteral("--host")); at >= 0 && at + 1 < extra.size())
            m_host = extra.at(at + 1);
        const auto ready = m_process.start(systemPython(), args);
        if (!ready)
            return false;
        m_ports.clear();
        for (const QString &port : PeerProcess::field(*ready, QStringLiteral("ports")).split(u','))
            m_ports << quint16(port.toUInt());
        return !m_ports.isEmpty();
    }

    quint16 port(int camera = 0) const { return m_ports.value(camera); }
    const QList<quint16> &ports() const { return m_ports; }
    PeerProcess &process() { return m_process; }

    void control(HTTPFetching &fetcher, const Json &settings, int camera = 0)
    {
        postToPeer(fetcher, address(camera), settings);
    }
    void control(HTTPFetching &fetcher, const char *settings, int camera = 0)
    {
        control(fetcher, Json::parse(settings), camera);
    }

    // {"log": [raw request lines], "commands": [{"cmd", "params"}], "violations": [...], "clock": {...}}
    Json state(HTTPFetching &fetcher, int camera = 0) { return peerState(fetcher, address(camera)); }

    // The command names received, in order.
    QStringList commands(HTTPFetching &fetcher, int camera = 0)
    {
        QStringList names;
        const Json now = state(fetcher, camera); // kept: the loop reads inside it
        for (const Json &entry : now["commands"])
            names << QString::fromStdString(entry["cmd"].get<std::string>());
        return names;
    }

    // The parameters of every request of one command, decoded, as "k=v&k=v".
    QStringList params(HTTPFetching &fetcher, const std::string &command, int camera = 0)
    {
        QStringList texts;
        const Json now = state(fetcher, camera);
        for (const Json &entry : now["commands"]) {
            if (entry["cmd"] != command)
                continue;
            QStringList items;
            for (const Json &pair : entry["params"])
                items << QString::fromStdString(pair[0].get<std::string>() + "="
                                                + pair[1].get<std::string>());
            texts << items.join(u'&');
        }
        return texts;
    }

private:
    QUrl address(int camera) const
    {
        return QUrl(QStringLiteral("http://%1:%2/control").arg(m_host).arg(port(camera)));
    }

    PeerProcess m_process;
    QString m_host = QStringLiteral("127.0.0.1");
    QList<quint16> m_ports;
};

} // namespace daze::test

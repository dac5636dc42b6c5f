#pragma once

// The Lumora NVR simulator (tests/peers/lumora_nvr.py) for the recordings screen's tests: its
// HTTPS API (recorded spans every hour, an event every 15 minutes, pictures of every other one)
// and, with "--playback" among the flags, its recordings over RTSPS; steered by control lines
// and read by every line it prints, while the test's event loop runs.
#include "Model/CameraConfig.h"
#include "support/PeerProcess.h"
#include "support/RunTask.h"

#include <QProcess>
#include <QStringList>
#include <QUuid>

namespace daze::test {

class LumoraScreenServer
{
public:
    // The process is stopped after the lines are gone: what it prints then is not read.
    ~LumoraScreenServer() { QObject::disconnect(m_reading); }

    bool start(const QStringList &flags = {})
    {
        const auto ready = m_peer.start(systemPython(),
                                        QStringList { peerScript(QStringLiteral("lumora_nvr.py")) } + flags,
                                        QStringLiteral("READY"), 60s);
        if (!ready)
            return false;
        m_port = quint16(PeerProcess::field(*ready, QStringLiteral("port")).toUInt());
        m_fingerprint = PeerProcess::field(*ready, QStringLiteral("fingerprint"));
        if (flags.contains(QStringLiteral("--playback"))
            && !m_peer.waitForLine(QStringLiteral("PLAYBACK"), 60s))
            return false;
        m_reading = QObject::connect(
            &m_peer.process(), &QProcess::readyReadStandardOutput, &m_peer.process(), [this] {
                m_pending += m_peer.process().readAllStandardOutput();
                for (qsizetype end; (end = m_pending.indexOf('\n')) >= 0; m_pending.remove(0, end + 1))
                    m_lines.append(QString::fromUtf8(m_pending.left(end)).trimmed());
            });
        return true;
    }

    // One control line (see the simulator's header); true once it was taken.
    bool control(const QByteArray &json)
    {
        const qsizetype before = lines(QStringLiteral("OK")).size();
        m_peer.process().write(json + '\n');
        return waitUntil([&] { return lines(QStringLiteral("OK")).size() > before; });
    }

    // The lines printed so far that start with `prefix`.
    QStringList lines(const QString &prefix) const
    {
        QStringList found;
        for (const QString &line : m_lines) {
            if (line.startsWith(prefix))
                found.append(line);
        }
        return found;
    }

    // A camera of the server as the recordings screen gets it (its password: "device-token").
    CameraConfig camera(const QString &id, const QString &name) const
    {
        CameraConfig camera;
        camera.id = QUuid::createUuid();
        camera.name = name;
        camera.host = QStringLiteral("127.0.0.1");
        camera.port = 8322;
        camera.transport = LumoraNVRChannel { id, m_port, m_fingerprint, false };
        return camera;
    }

    const QString &fingerprint() const { return m_fingerprint; }
    QString errorOutput() { return m_peer.errorOutput(); }

private:
    PeerProcess m_peer;
    quint16 m_port = 0;
    QString m_fingerprint;
    QByteArray m_pending;
    QStringList m_lines;
    QMetaObject::Connection m_reading;
};

} // namespace daze::test

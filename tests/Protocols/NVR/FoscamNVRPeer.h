#pragma once

#include "support/TestSupport.h"

#include <QStringList>

#include <chrono>
#include <optional>

namespace daze::test {

// tests/peers/foscam_nvr.py, the recorder simulator: started with faults, asked at the end
// whether the client broke any rule of the wire.
class FoscamNVRPeer
{
public:
    explicit FoscamNVRPeer(const QStringList &faults = {})
    {
        QStringList args { peerScript(QStringLiteral("foscam_nvr.py")) };
        for (const QString &fault : faults)
            args << QStringLiteral("--fault") << fault;
        const auto ready = m_peer.start(systemPython(), args);
        if (!ready)
            throw std::runtime_error("the NVR simulator did not start: "
                                     + m_peer.errorOutput().toStdString());
        m_port = quint16(PeerProcess::field(*ready, QStringLiteral("port")).toUInt());
    }

    // With more command-line arguments (--port, --user) after the faults.
    FoscamNVRPeer(const QStringList &faults, const QStringList &extraArgs)
    {
        QStringList args { peerScript(QStringLiteral("foscam_nvr.py")) };
        for (const QString &fault : faults)
            args << QStringLiteral("--fault") << fault;
        args << extraArgs;
        const auto ready = m_peer.start(systemPython(), args);
        if (!ready)
            throw std::runtime_error("the NVR simulator did not start: "
                                     + m_peer.errorOutput().toStdString());
        m_port = quint16(PeerProcess::field(*ready, QStringLiteral("port")).toUInt());
    }

    quint16 port() const { return m_port; }
    void command(const QString &line) { m_peer.process().write((line + u'\n').toUtf8()); }

    // Waits for a log line starting with `prefix`, running the event loop meanwhile so the
    // client keeps reading.
    std::optional<QString> waitForLog(const QString &prefix, std::chrono::milliseconds timeout = 30s)
    {
        std::optional<QString> line;
        waitUntil(
            [&] {
                line = m_peer.waitForLine(prefix, 1ms);
                return line.has_value();
            },
            timeout);
        return line;
    }

    // "violations=0 connections=N exchanges=N moduli=N" as a map.
    QString check(const QString &key)
    {
        command(QStringLiteral("check"));
        const auto line = m_peer.waitForLine(QStringLiteral("CHECK"), 30s);
        if (!line)
            return QStringLiteral("no answer: ") + m_peer.errorOutput();
        return PeerProcess::field(*line, key);
    }
    // Sends `line` and reads `key` from the answer line starting with `answerPrefix`, such as
    // ask("stats", "STATS", "ipc-list").
    QString ask(const QString &line, const QString &answerPrefix, const QString &key)
    {
        command(line);
        const auto answer = m_peer.waitForLine(answerPrefix, 30s);
        if (!answer)
            return QStringLiteral("no answer: ") + m_peer.errorOutput();
        return PeerProcess::field(*answer, key);
    }
    void expectNoViolations()
    {
        EXPECT_EQ(check(QStringLiteral("violations")), QStringLiteral("0"))
            << m_peer.errorOutput().toStdString();
    }

private:
    PeerProcess m_peer;
    quint16 m_port = 0;
};

} // namespace daze::test

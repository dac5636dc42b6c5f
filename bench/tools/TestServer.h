#pragma once

// What the whole-process bench tools share: waiting on the event loop, and the tests' GStreamer
// RTSP server (tests/peers/rtsp_server.py) started as a child process.

#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>

namespace daze::bench {

// Runs the event loop until `done` holds or the time-out passes; whether it held.
inline bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// Starts the server with these mounts ("name=pattern,WxH") at `fps` and waits for its READY
// line; returns the port of its listener `listener` ("none" for no login, "digest", …), or 0
// when the server did not start.
inline quint16 startTestServer(QProcess &server, int fps, const QStringList &mounts, const QString &listener)
{
    QStringList args { QStringLiteral(DAZE_SOURCE_DIR "/tests/peers/rtsp_server.py"), QStringLiteral("--fps"),
                       QString::number(fps) };
    for (const QString &mount : mounts)
        args << QStringLiteral("--mount") << mount;
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Debian's python has the GStreamer bindings; another may come first on PATH.
    server.start(QFileInfo::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                                       : QStringLiteral("python3"),
                 args);
    QString ready;
    waitUntil(
        [&] {
            while (server.canReadLine()) {
                const QString line = QString::fromUtf8(server.readLine()).trimmed();
                if (line.startsWith(QLatin1String("READY")))
                    ready = line;
            }
            return !ready.isEmpty() || server.state() == QProcess::NotRunning;
        },
        std::chrono::seconds(30));
    const QString key = listener + QLatin1Char('=');
    for (const QString &field : ready.split(QLatin1Char(' ')))
        if (field.startsWith(key))
            return quint16(field.mid(key.size()).toUInt());
    return 0;
}

} // namespace daze::bench

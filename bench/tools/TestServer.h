#pragma once

// What the whole-process bench tools share: waiting on the event loop, and the tests' GStreamer
// RTSP server (tests/peers/rtsp_server.py) started as a child process.

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSize>
#include <QStringList>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

namespace daze::bench {

// Runs the event loop until `done` holds or the time-out passes, looking every 10 ms; whether it
// held. The thread sleeps in the loop between looks, so CPU figures taken around it count only
// the work being measured.
inline bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    poll.start(10);
    QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

// Runs the event loop for that long.
inline void spinFor(std::chrono::milliseconds duration)
{
    waitUntil([] { return false; }, duration);
}

// Starts the server with these arguments and waits for its READY line; returns the port of
// its listener `listener` ("none" for no login, "digest", …), or 0 when the server did not
// start. What the server prints after READY is left for the caller to read.
inline quint16 startTestServer(QProcess &server, const QStringList &arguments, const QString &listener)
{
    const QStringList args
        = QStringList { QStringLiteral(DAZE_SOURCE_DIR "/tests/peers/rtsp_server.py") } + arguments;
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

// The server with these mounts ("name=pattern,WxH") at `fps`.
inline quint16 startTestServer(QProcess &server, int fps, const QStringList &mounts, const QString &listener)
{
    QStringList args { QStringLiteral("--fps"), QString::number(fps) };
    for (const QString &mount : mounts)
        args << QStringLiteral("--mount") << mount;
    return startTestServer(server, args, listener);
}

// A pre-encoded H.264 clip at 25 fps (GOP 50, no B-frames, high profile) of that size and length,
// made once with ffmpeg under the temporary directory, for a server that then encodes nothing
// (--clip). Empty when it could not be made.
inline QString ensureClip(QSize size, int seconds)
{
    const QString dir = QDir::temp().filePath(QStringLiteral("daze-source-bench"));
    QDir().mkpath(dir);
    const QString clip
        = dir + QStringLiteral("/clip-%1x%2-%3s.mkv").arg(size.width()).arg(size.height()).arg(seconds);
    if (QFileInfo::exists(clip))
        return clip;
    std::printf("making the %dx%d clip once: %s\n", size.width(), size.height(), qPrintable(clip));
    std::fflush(stdout);
    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::ForwardedChannels);
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 { QStringLiteral("-hide_banner"),
                   QStringLiteral("-loglevel"),
                   QStringLiteral("error"),
                   QStringLiteral("-y"),
                   QStringLiteral("-f"),
                   QStringLiteral("lavfi"),
                   QStringLiteral("-i"),
                   QStringLiteral("testsrc2=size=%1x%2:rate=25").arg(size.width()).arg(size.height()),
                   QStringLiteral("-t"),
                   QString::number(seconds),
                   QStringLiteral("-c:v"),
                   QStringLiteral("libx264"),
                   QStringLiteral("-preset"),
                   QStringLiteral("veryfast"),
                   QStringLiteral("-profile:v"),
                   QStringLiteral("high"),
                   QStringLiteral("-bf"),
                   QStringLiteral("0"),
                   QStringLiteral("-g"),
                   QStringLiteral("50"),
                   QStringLiteral("-b:v"),
                   QStringLiteral("4M"),
                   QStringLiteral("-pix_fmt"),
                   QStringLiteral("yuv420p"),
                   clip + QStringLiteral(".part.mkv") });
    if (!ffmpeg.waitForFinished(600000) || ffmpeg.exitCode() != 0)
        return {};
    QFile::rename(clip + QStringLiteral(".part.mkv"), clip);
    return clip;
}

// The system's load averages over 1, 5 and 15 minutes, printed beside every figure.
inline QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    const QList<QByteArray> fields = file.readAll().split(' ');
    return fields.size() >= 3 ? QString::fromLatin1(fields[0] + ' ' + fields[1] + ' ' + fields[2])
                              : QStringLiteral("?");
}

// Starts this program again under a private X server of the given screen ("1920x1080x24"),
// with "--here" added so that the second start stays.
[[noreturn]] inline void runUnderXvfb(int argc, char **argv, const char *screen = "1920x1080x24")
{
    static char xvfbRun[] = "xvfb-run";
    static char automatic[] = "-a";
    static char serverFlag[] = "-s";
    static char here[] = "--here";
    static std::string server;
    server = std::string("-screen 0 ") + screen + " -nolisten tcp";
    std::vector<char *> args = { xvfbRun, automatic, serverFlag, server.data() };
    for (int i = 0; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(here);
    args.push_back(nullptr);
    // The private server must be the one used, whatever display the caller has.
    unsetenv("WAYLAND_DISPLAY");
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    execvp(args[0], args.data());
    std::fprintf(stderr, "could not start xvfb-run (package xvfb): %s\n", std::strerror(errno));
    std::exit(1);
}

} // namespace daze::bench

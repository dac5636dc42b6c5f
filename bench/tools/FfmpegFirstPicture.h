#pragma once

// The anchor of every "seek to a first picture" figure over RTSP(S): one ffmpeg with its stream
// analysis off, timed by its own log lines.

#include "TestServer.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QProcess>
#include <QString>

#include <optional>

namespace daze::bench {

// How long ffmpeg takes from its first connection attempt (its own log line) to its first
// decoded picture of `url` (its showinfo line): the process's start-up (exec, library load,
// option parsing) is no part of it. Each line is stamped as it arrives; nothing when no picture
// came.
inline std::optional<double> ffmpegFirstPicture(const QString &url)
{
    using namespace std::chrono_literals;
    QProcess ffmpeg;
    QByteArray pending;
    QElapsedTimer timer;
    timer.start();
    double connectingAt = -1, shownAt = -1;
    QObject::connect(&ffmpeg, &QProcess::readyReadStandardError, &ffmpeg, [&] {
        const double now = double(timer.nsecsElapsed()) / 1e6;
        pending += ffmpeg.readAllStandardError();
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end);
            pending.remove(0, end + 1);
            if (connectingAt < 0 && line.contains("Starting connection attempt"))
                connectingAt = now;
            if (shownAt < 0 && line.contains("Parsed_showinfo") && line.contains(" n:"))
                shownAt = now;
        }
    });
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 QStringList { "-hide_banner",
                               "-nostdin",
                               "-nostats",
                               "-loglevel",
                               "verbose",
                               "-threads",
                               "1",
                               "-rtsp_transport",
                               "tcp",
                               "-analyzeduration",
                               "0",
                               "-probesize",
                               "32",
                               "-i",
                               url,
                               "-map",
                               "0:v:0",
                               "-vf",
                               "showinfo",
                               "-frames:v",
                               "1",
                               "-f",
                               "null",
                               "-" });
    waitUntil([&] { return shownAt >= 0 || ffmpeg.state() == QProcess::NotRunning; }, 30s);
    ffmpeg.kill();
    ffmpeg.waitForFinished(3000);
    if (connectingAt < 0 || shownAt < 0)
        return std::nullopt;
    return shownAt - connectingAt;
}

} // namespace daze::bench

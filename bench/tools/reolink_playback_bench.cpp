// Reolink recorded playback against the Baichuan peer replaying a catalogue, with the recorded
// channel source's real decoder:
//   1. seek to picture: seek() on one channel until the next decoded frame reaches the sink;
//   2. a file of --minutes at 32x on 4 channels (downloads): resident memory sampled every
//      second, the process and main-thread CPU, and beside it `ffmpeg -threads 1` decoding the
//      same pictures of the same clip. From 16x the engine decodes key frames only (by design),
//      so the pictures it should show are the key frames the file holds (one a second), and the
//      anchor decodes those alone (-skip_frame nokey) from all the clip's frames.
// Usage: reolink_playback_bench [--minutes N] [--seeks N]
//
// Exit status as in Verdict.h: a seek without a picture, a playback that did not end or that
// showed fewer than 95 % of the pictures it should (the file's key frames at 32x) fails its case. With
// DAZE_BENCH_BREAK=1 the channels point at a closed port.
#include "Base/Clock.h"
#include "Base/MemoryLog.h"
#include "Streaming/PlaybackEngine.h"
#include "Streaming/ReolinkPlaybackMultiplexer.h"
#include "TestServer.h"
#include "Verdict.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimeZone>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

using namespace daze;
using namespace std::chrono_literals;

namespace {

constexpr int kFps = 25;
// The clip's group of pictures (key-int-max and min-keyint below): a key frame every second.
constexpr int kKeyFrameEvery = 25;
constexpr double kRate = 32;
constexpr int kClipSeconds = 10;
constexpr quint32 kFileStart = 1'709'629'200; // 2024-03-05 10:00:00 at UTC+1

double cpuSeconds(int who)
{
    rusage usage {};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

QString wallText(quint32 instant)
{
    const QDateTime local = QDateTime::fromSecsSinceEpoch(instant, QTimeZone(3600));
    return QStringLiteral("[%1, %2, %3, %4, %5, %6]")
        .arg(local.date().year())
        .arg(local.date().month())
        .arg(local.date().day())
        .arg(local.time().hour())
        .arg(local.time().minute())
        .arg(local.time().second());
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int minutes = 30;
    int seeks = 10;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--minutes"))
            minutes = args[i + 1].toInt();
        if (args[i] == QLatin1String("--seeks"))
            seeks = args[i + 1].toInt();
    }
    QTemporaryDir dir;
    const QString clip = dir.filePath(QStringLiteral("clip.h264"));
    if (QProcess::execute(
            QStringLiteral("gst-launch-1.0"),
            QStringLiteral("-q videotestsrc num-buffers=%1 pattern=ball ! "
                           "video/x-raw,format=I420,width=640,height=360,framerate=25/1 ! timeoverlay ! "
                           "x264enc threads=1 bframes=0 key-int-max=%3 speed-preset=ultrafast "
                           "option-string=scenecut=0:min-keyint=%3 ! "
                           "video/x-h264,stream-format=byte-stream,alignment=au ! filesink location=%2")
                .arg(kFps * kClipSeconds)
                .arg(clip)
                .arg(kKeyFrameEvery)
                .split(u' '))
        != 0) {
        bench::verdict().fail("setup", "gst-launch could not make the clip");
        return bench::verdict().exitCode();
    }
    // ffmpeg cannot loop a raw H.264 stream (it cannot seek back in one): the anchor reads the
    // same pictures from a Matroska copy.
    const QString looped = dir.filePath(QStringLiteral("clip.mkv"));
    if (QProcess::execute(QStringLiteral("ffmpeg"),
                          { QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"),
                            QStringLiteral("h264"), QStringLiteral("-framerate"), QString::number(kFps),
                            QStringLiteral("-i"), clip, QStringLiteral("-c"), QStringLiteral("copy"),
                            looped })
        != 0) {
        bench::verdict().fail("setup", "ffmpeg could not copy the clip into Matroska");
        return bench::verdict().exitCode();
    }
    const quint32 fileEnd = kFileStart + quint32(minutes) * 60;
    QString files;
    for (int channel = 0; channel < 4; ++channel)
        files += QStringLiteral("%1\"%2\": [{\"start\": %3, \"end\": %4}]")
                     .arg(channel ? QStringLiteral(", ") : QString())
                     .arg(channel)
                     .arg(wallText(kFileStart), wallText(fileEnd));
    const QString catalogue = dir.filePath(QStringLiteral("catalogue.json"));
    {
        QFile out(catalogue);
        out.open(QIODevice::WriteOnly);
        out.write(QStringLiteral("{\"zone\": 3600, \"files\": {%1}}").arg(files).toUtf8());
    }

    QProcess peer;
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    peer.start(QStringLiteral("/usr/bin/python3"),
               { QStringLiteral(DAZE_SOURCE_DIR "/tests/peers/reolink_baichuan_peer.py"),
                 QStringLiteral("--catalogue"), catalogue, QStringLiteral("--clip"), clip,
                 QStringLiteral("--fps"), QString::number(kFps), QStringLiteral("--frame-sizes"),
                 QStringLiteral("16000") });
    QByteArray output;
    quint16 port = 0;
    bench::waitUntil(
        [&] {
            output += peer.readAllStandardOutput();
            const qsizetype at = output.indexOf("READY port=");
            if (at >= 0 && output.indexOf('\n', at) > at)
                port = quint16(output.mid(at + 11, output.indexOf('\n', at) - at - 11).toUInt());
            return port != 0;
        },
        20s);
    if (port == 0) {
        bench::verdict().fail("setup", "the peer did not start");
        return bench::verdict().exitCode();
    }

    QHash<int, ReolinkNVRChannel> info;
    for (int channel = 0; channel < 4; ++channel)
        info.insert(channel,
                    ReolinkNVRChannel {
                        channel, QStringLiteral("95270000ABCDEFGH"), {}, {}, bench::portOrClosed(port) });
    auto makeEngine = [&] {
        auto engine = std::make_unique<ReolinkPlaybackMultiplexer>(
            QStringLiteral("127.0.0.1"), QStringLiteral("admin"), QStringLiteral("secret"),
            ReolinkReplayPlanner(QTimeZone(3600)), info, kFileStart - 36'000, kFileStart + 50'399, kFileStart,
            Clock::system());
        for (int channel = 0; channel < 4; ++channel)
            engine->setFiles(channel, { { kFileStart, fileEnd } });
        return engine;
    };

    // 1. Seek to picture.
    {
        auto engine = makeEngine();
        auto frames = std::make_shared<std::atomic<int>>(0);
        engine->channelSource(0)->setFrameSink([frames](const VideoFrame &) { ++*frames; });
        engine->setActiveChannels({ 0 });
        bench::waitUntil([&] { return frames->load() > 0; }, 20s);
        std::vector<double> times;
        for (int i = 0; i < seeks; ++i) {
            const quint32 to = kFileStart + quint32((i * 37 + 11) % (minutes * 60 - 20));
            bench::spinFor(500ms);
            const int before = frames->load();
            QElapsedTimer timer;
            timer.start();
            engine->seek(QDateTime::fromSecsSinceEpoch(to));
            // Frames decoded from before the seek were cut off; the next one is the new position.
            if (!bench::waitUntil([&] { return frames->load() > before; }, 20s))
                break;
            times.push_back(double(timer.nsecsElapsed()) / 1e6);
        }
        engine->stop();
        std::sort(times.begin(), times.end());
        if (times.size() < size_t(seeks))
            bench::verdict().fail("seek to picture",
                                  "seek " + std::to_string(times.size() + 1) + " of " + std::to_string(seeks)
                                      + " showed no picture within 20 s");
        else
            std::printf("seek to picture (1 channel, 640x360, %d seeks): median %.0f ms, max %.0f ms\n",
                        seeks, times[times.size() / 2], times.back());
    }

    // 2. 32x on four channels.
    {
        auto engine = makeEngine();
        auto frames = std::make_shared<std::atomic<long>>(0);
        for (int channel = 0; channel < 4; ++channel)
            engine->channelSource(channel)->setFrameSink([frames](const VideoFrame &) { ++*frames; });
        std::vector<double> rss;
        const double cpuBefore = cpuSeconds(RUSAGE_SELF);
        const double mainBefore = cpuSeconds(RUSAGE_THREAD);
        QElapsedTimer wall;
        wall.start();
        engine->setPlaybackRate(kRate);
        engine->setActiveChannels({ 0, 1, 2, 3 });
        const bool ended = bench::waitUntil(
            [&] {
                if (wall.elapsed() / 1000 >= qint64(rss.size()))
                    rss.push_back(double(MemoryLog::residentBytes().value_or(0)) / 1048576.0);
                bool running = false;
                for (int channel = 0; channel < 4; ++channel)
                    running = running || engine->isRunning(channel);
                return !running && wall.elapsed() > 1000;
            },
            std::chrono::seconds(minutes * 60 / 32 * 3 + 60));
        const double seconds = double(wall.elapsed()) / 1000.0;
        const double cpu = cpuSeconds(RUSAGE_SELF) - cpuBefore;
        const double mainCpu = cpuSeconds(RUSAGE_THREAD) - mainBefore;
        engine->stop();
        const bool keyFramesOnly = PlaybackChannelSources::keyFramesOnlyAt(kRate);
        const long fileFrames = long(minutes) * 60 * kFps * 4;
        const long expected = keyFramesOnly ? fileFrames / kKeyFrameEvery : fileFrames;
        const std::string held = keyFramesOnly ? "key frames" : "frames";
        if (!ended || frames->load() < expected * 95 / 100) {
            bench::verdict().fail("32x, 4 channels",
                                  !ended ? std::string("the playback did not end in time")
                                         : held + " lost: " + std::to_string(frames->load()) + " of "
                                          + std::to_string(expected) + " the file holds shown");
            peer.terminate();
            peer.waitForFinished(3000);
            return bench::verdict().exitCode();
        }
        // The first seconds are the warm-up, unless the run was too short to have more.
        const auto [low, high] = std::minmax_element(rss.begin() + (rss.size() > 4 ? 3 : 0), rss.end());
        std::printf(
            "32x, 4 channels, %d-minute file: %.1f s, %ld frames shown of %ld %s held, CPU %.1f s (main "
            "thread %.1f s, %.0f%%), RSS after warm-up %.0f to %.0f MiB\n",
            minutes, seconds, frames->load(), expected, held.c_str(), cpu, mainCpu,
            cpu > 0 ? 100.0 * mainCpu / cpu : 0.0, low != rss.end() ? *low : 0.0,
            high != rss.end() ? *high : 0.0);

        // The anchor: the same pictures of the same clip through ffmpeg on one thread, reading
        // every frame of the file as the engine receives them.
        const long loops = long(minutes) * 60 * 4 / kClipSeconds;
        QStringList anchor { QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-threads"),
                             QStringLiteral("1") };
        if (keyFramesOnly)
            anchor << QStringLiteral("-skip_frame") << QStringLiteral("nokey");
        anchor << QStringLiteral("-stream_loop") << QString::number(loops - 1) << QStringLiteral("-i")
               << looped << QStringLiteral("-fps_mode") << QStringLiteral("passthrough")
               << QStringLiteral("-f") << QStringLiteral("null") << QStringLiteral("-");
        const double childBefore = cpuSeconds(RUSAGE_CHILDREN);
        if (QProcess::execute(QStringLiteral("ffmpeg"), anchor) != 0) {
            bench::verdict().fail("32x, 4 channels", "the ffmpeg anchor failed");
            return bench::verdict().exitCode();
        }
        const double ffmpegCpu = cpuSeconds(RUSAGE_CHILDREN) - childBefore;
        std::printf("ffmpeg -threads 1%s, same %ld %s of %ld frames: CPU %.1f s; playback/ffmpeg %.2f\n",
                    keyFramesOnly ? " -skip_frame nokey" : "", expected, held.c_str(), fileFrames, ffmpegCpu,
                    ffmpegCpu > 0 ? cpu / ffmpegCpu : 0.0);
    }
    peer.terminate();
    peer.waitForFinished(3000);
    return bench::verdict().exitCode();
}

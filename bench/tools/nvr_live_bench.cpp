// Foscam NVR channels live, as a user meets them, next to the RTSP path on the same clip: the
// recorder simulator (tests/peers/foscam_nvr.py, its 1080p25 clip on every main stream) and
// the tests' GStreamer RTSP server (tests/peers/rtsp_server.py serving that clip remuxed).
//
//   ttff     time from start() to the first decoded frame over N connects: NVRCameraSource
//            against CameraSource on the RTSP server (goal: at most 1.2 times)
//   cpu      CPU per stream at 1, 8 and 16 channels of one recorder, against
//            `ffmpeg -threads 1 -re` decoding the clip (goal: at most 1.3 times), and the
//            main thread's own CPU at the largest count (goal: at most 5 % of a core)
//   alllive  time from starting 16 channels of one recorder until all are live (the key
//            exchanges are serialised process-wide)
//
//   nvr_live_bench [--only ttff,cpu,alllive] [--connects 10] [--streams 1,8,16] [--seconds 10]
#include "Storage/MemoryCredentialStore.h"
#include "Streaming/CameraSource.h"
#include "Streaming/NVRCameraSource.h"
#include "TestServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

using namespace daze;
using namespace std::chrono_literals;
using daze::bench::spinFor;
using daze::bench::waitUntil;

namespace {

const QString kPassword = QStringLiteral("secret");

QString python()
{
    return QFileInfo::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                                 : QStringLiteral("python3");
}

double processSeconds(int who)
{
    rusage usage {};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double threadSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The recorder simulator, stdin kept open (it stops when stdin ends).
class Recorder
{
public:
    bool start()
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(python(),
                        { QStringLiteral(DAZE_SOURCE_DIR "/tests/peers/foscam_nvr.py"),
                          QStringLiteral("--fault"), QStringLiteral("bench-clip@MEIDA") });
        QString ready;
        waitUntil(
            [&] {
                while (m_process.canReadLine()) {
                    const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
                    if (line.startsWith(QLatin1String("READY")))
                        ready = line;
                }
                return !ready.isEmpty() || m_process.state() == QProcess::NotRunning;
            },
            120s);
        m_port = quint16(ready.section(QLatin1String("port="), 1).toUInt());
        // What it logs afterwards is not read: drop it as it comes.
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { m_process.readAll(); });
        return m_port != 0;
    }
    ~Recorder()
    {
        m_process.write("quit\n");
        if (!m_process.waitForFinished(3000))
            m_process.kill();
        m_process.waitForFinished(3000);
    }
    quint16 port() const { return m_port; }

private:
    QProcess m_process;
    quint16 m_port = 0;
};

QString clipDirectory()
{
    const QString dir
        = qEnvironmentVariable("DAZE_NVR_CLIPS", QDir::temp().filePath(QStringLiteral("daze-nvr-clips")));
    QDir().mkpath(dir);
    return dir;
}

// The simulator's 1080p25 clip (made by it on first use) and the same pictures remuxed for the
// RTSP server.
bool makeClips(QString &h264, QString &mkv)
{
    QProcess maker;
    maker.setProcessChannelMode(QProcess::ForwardedChannels);
    maker.start(
        python(),
        { QStringLiteral("-c"),
          QStringLiteral("import sys; sys.argv=['x']; sys.path.insert(0, '" DAZE_SOURCE_DIR "/tests/peers'); "
                         "exec(open('" DAZE_SOURCE_DIR "/tests/peers/foscam_nvr.py').read()"
                         ".replace('if __name__ == \"__main__\":', 'if False:')); "
                         "clip('bench')") });
    if (!maker.waitForFinished(600000) || maker.exitCode() != 0)
        return false;
    const QStringList found
        = QDir(clipDirectory()).entryList({ QStringLiteral("bench-1920x1080-25-*.h264") }, QDir::Files);
    if (found.isEmpty())
        return false;
    h264 = clipDirectory() + u'/' + found.first();
    mkv = h264 + QStringLiteral(".mkv");
    if (QFileInfo::exists(mkv))
        return true;
    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::ForwardedChannels);
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 { QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                   QStringLiteral("-y"), QStringLiteral("-r"), QStringLiteral("25"), QStringLiteral("-i"),
                   h264, QStringLiteral("-c"), QStringLiteral("copy"), mkv });
    return ffmpeg.waitForFinished(120000) && ffmpeg.exitCode() == 0;
}

CameraConfig nvrCamera(int index, quint16 port)
{
    CameraConfig camera;
    camera.id = QUuid::createUuid();
    camera.name = QStringLiteral("Bench %1").arg(index);
    camera.host = QStringLiteral("127.0.0.1");
    camera.port = port;
    camera.username = QStringLiteral("admin");
    camera.transport = NVRChannelIndex { index };
    return camera;
}

struct Channel
{
    std::unique_ptr<VideoCameraSource> source;
    std::shared_ptr<std::atomic<int>> frames = std::make_shared<std::atomic<int>>(0);
};

Channel makeNVRChannel(int index, quint16 port, const std::shared_ptr<MemoryCredentialStore> &store)
{
    const CameraConfig camera = nvrCamera(index, port);
    (void)store->setPassword(kPassword, camera.id);
    Channel channel;
    channel.source = std::make_unique<NVRCameraSource>(camera, index, store, false);
    auto frames = channel.frames;
    channel.source->setFrameSink([frames](const VideoFrame &) { ++*frames; });
    return channel;
}

Channel makeRTSPChannel(quint16 port, const std::shared_ptr<MemoryCredentialStore> &store)
{
    CameraConfig camera;
    camera.id = QUuid::createUuid();
    camera.name = QStringLiteral("RTSP");
    camera.host = QStringLiteral("127.0.0.1");
    camera.port = port;
    camera.transport = DirectRTSP { QStringLiteral("clip"), QStringLiteral("clip") };
    Channel channel;
    channel.source = std::make_unique<CameraSource>(camera, store, false);
    auto frames = channel.frames;
    channel.source->setFrameSink([frames](const VideoFrame &) { ++*frames; });
    return channel;
}

double firstFrameSeconds(Channel channel)
{
    QElapsedTimer timer;
    timer.start();
    channel.source->start();
    const bool got = waitUntil([&] { return *channel.frames > 0; }, 30s);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    channel.source->stop();
    channel.source.reset();
    // The closing task and the recorder's acknowledgement before the next connect.
    spinFor(300ms);
    return got ? seconds : -1;
}

void timeToFirstFrame(quint16 nvrPort, quint16 rtspPort, int connects)
{
    auto store = std::make_shared<MemoryCredentialStore>();
    std::vector<double> nvr, rtsp;
    for (int i = 0; i < connects; ++i) {
        nvr.push_back(firstFrameSeconds(makeNVRChannel(0, nvrPort, store)));
        rtsp.push_back(firstFrameSeconds(makeRTSPChannel(rtspPort, store)));
    }
    const double a = median(nvr), b = median(rtsp);
    std::printf("time to first frame, 1080p25 clip, %d connects (median)\n", connects);
    std::printf("  Foscam NVR channel  %.3f s\n  RTSP CameraSource   %.3f s\n  ratio %.2f (goal <= 1.2)\n\n",
                a, b, b > 0 ? a / b : 0);
}

double ffmpegSecondsPerStream(const QString &clip, std::chrono::seconds window)
{
    const double before = processSeconds(RUSAGE_CHILDREN);
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 { QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                   QStringLiteral("-threads"), QStringLiteral("1"), QStringLiteral("-re"),
                   QStringLiteral("-r"), QStringLiteral("25"), QStringLiteral("-stream_loop"),
                   QStringLiteral("-1"), QStringLiteral("-i"), clip, QStringLiteral("-t"),
                   QString::number(window.count()), QStringLiteral("-f"), QStringLiteral("null"),
                   QStringLiteral("-") });
    ffmpeg.waitForFinished(int(std::chrono::milliseconds(window).count()) + 60000);
    return (processSeconds(RUSAGE_CHILDREN) - before) / double(window.count());
}

void cpuPerStream(quint16 port, const QString &clip, const std::vector<int> &counts,
                  std::chrono::seconds window, bool allLive)
{
    const double reference = ffmpegSecondsPerStream(clip, window);
    std::printf("CPU per stream, 1080p25 main streams of one recorder, %lld s window, %% of one core\n",
                static_cast<long long>(window.count()));
    std::printf("  ffmpeg -threads 1 -re   %.1f %%\n", reference * 100);
    for (int count : counts) {
        auto store = std::make_shared<MemoryCredentialStore>();
        std::vector<Channel> channels;
        for (int i = 0; i < count; ++i)
            channels.push_back(makeNVRChannel(i, port, store));
        QElapsedTimer timer;
        timer.start();
        for (auto &channel : channels)
            channel.source->start();
        const bool live = waitUntil(
            [&] {
                return std::all_of(channels.begin(), channels.end(),
                                   [](const Channel &c) { return c.source->status().isLive(); });
            },
            120s);
        const double liveAfter = double(timer.nsecsElapsed()) / 1e9;
        spinFor(2s); // past the first key frames
        const double cpuBefore = processSeconds(RUSAGE_SELF), mainBefore = threadSeconds();
        std::vector<int> framesBefore;
        for (auto &channel : channels)
            framesBefore.push_back(*channel.frames);
        spinFor(window);
        const double cpu = (processSeconds(RUSAGE_SELF) - cpuBefore) / double(window.count());
        const double mainThread = (threadSeconds() - mainBefore) / double(window.count());
        int frames = 0;
        for (size_t i = 0; i < channels.size(); ++i)
            frames += *channels[i].frames - framesBefore[i];
        std::printf(
            "  %2d channels: %.1f %% per stream (ratio %.2f, goal <= 1.3), main thread %.1f %% of a core, "
            "%.1f frames/s per stream%s\n",
            count, cpu / count * 100, reference > 0 ? cpu / count / reference : 0, mainThread * 100,
            double(frames) / double(window.count()) / count, live ? "" : " (not all live)");
        if (allLive)
            std::printf("  %2d channels all live after %.2f s\n", count, liveAfter);
        for (auto &channel : channels)
            channel.source->stop();
        channels.clear();
        spinFor(2s);
    }
    std::printf("\n");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("com.lumora.daze.*.info=false"));
    QStringList only { QStringLiteral("ttff"), QStringLiteral("cpu"), QStringLiteral("alllive") };
    int connects = 10;
    std::vector<int> streams { 1, 8, 16 };
    std::chrono::seconds window { 10 };
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        const QString &key = args[i], &value = args[i + 1];
        if (key == u"--only")
            only = value.split(u',');
        else if (key == u"--connects")
            connects = value.toInt();
        else if (key == u"--seconds")
            window = std::chrono::seconds(value.toInt());
        else if (key == u"--streams") {
            streams.clear();
            for (const QString &n : value.split(u','))
                streams.push_back(n.toInt());
        } else {
            std::fprintf(stderr, "unknown option %s\n", qPrintable(key));
            return 2;
        }
    }
    QString h264, mkv;
    if (!makeClips(h264, mkv)) {
        std::fprintf(stderr, "could not make the clips (GStreamer's x264enc and ffmpeg needed)\n");
        return 1;
    }
    Recorder recorder;
    if (!recorder.start()) {
        std::fprintf(stderr, "the recorder simulator did not start\n");
        return 1;
    }
    QProcess server;
    const quint16 rtspPort
        = bench::startTestServer(server,
                                 { QStringLiteral("--fps"), QStringLiteral("25"), QStringLiteral("--clip"),
                                   QStringLiteral("clip=") + mkv },
                                 QStringLiteral("none"));
    if (rtspPort == 0) {
        std::fprintf(stderr, "the GStreamer RTSP server did not start\n");
        return 1;
    }
    std::printf("recorder at 127.0.0.1:%u, RTSP server at 127.0.0.1:%u, %ld cores\n\n", recorder.port(),
                rtspPort, sysconf(_SC_NPROCESSORS_ONLN));
    std::fflush(stdout);
    if (only.contains(u"ttff"))
        timeToFirstFrame(recorder.port(), rtspPort, connects);
    std::fflush(stdout);
    if (only.contains(u"cpu") || only.contains(u"alllive"))
        cpuPerStream(recorder.port(), h264, only.contains(u"cpu") ? streams : std::vector<int> { 16 }, window,
                     only.contains(u"alllive"));
    server.terminate();
    server.waitForFinished(3000);
    return 0;
}

// Foscam NVR channels live, as a user meets them, next to the RTSP path on the same clip: the
// recorder simulator (tests/peers/foscam_nvr.py, its 1080p25 clip on every main stream) and
// the tests' GStreamer RTSP server (tests/peers/rtsp_server.py serving that clip remuxed).
//
//   ttff     time from start() to the first decoded frame over N connects: NVRCameraSource
//            against CameraSource on the RTSP server (goal: at most 1.2 times)
//   cpu      CPU per stream at 1, 8 and 16 channels of one recorder, each count beside as many
//            `ffmpeg -threads 1 -re` at once, each decoding its own copy of the clip (FFmpeg
//            cannot speak the recorder protocol; goal: at most 1.3 times), both sides' decoded
//            frames per second (the channels' must match the clip's 25), and the main thread's
//            own CPU (goal: at most 5 % of a core)
//   alllive  time from starting 16 channels of one recorder until all are live (the key
//            exchanges are serialised process-wide)
//
//   nvr_live_bench [--only ttff,cpu,alllive] [--connects 10] [--streams 1,8,16] [--seconds 10]
//
// Exit status as in Verdict.h. With DAZE_BENCH_BREAK=1 the channels connect to a closed port.
#include "ProcessCpu.h"
#include "Storage/MemoryCredentialStore.h"
#include "Streaming/CameraSource.h"
#include "Streaming/NVRCameraSource.h"
#include "TestServer.h"
#include "Verdict.h"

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
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

using namespace daze;
using namespace std::chrono_literals;
using daze::bench::cpuOf;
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
    camera.port = bench::portOrClosed(port);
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
    int nvrLost = 0, rtspLost = 0;
    for (int i = 0; i < connects; ++i) {
        const double a = firstFrameSeconds(makeNVRChannel(0, nvrPort, store));
        const double b = firstFrameSeconds(makeRTSPChannel(rtspPort, store));
        if (a < 0)
            ++nvrLost;
        else
            nvr.push_back(a);
        if (b < 0)
            ++rtspLost;
        else
            rtsp.push_back(b);
    }
    if (nvrLost || rtspLost) {
        bench::verdict().fail("time to first frame",
                              std::to_string(nvrLost) + " Foscam NVR and " + std::to_string(rtspLost)
                                  + " RTSP of " + std::to_string(connects)
                                  + " connects each showed no frame within 30 s");
        return;
    }
    const double a = median(nvr), b = median(rtsp);
    std::printf("time to first frame, 1080p25 clip, %d connects (median)\n", connects);
    std::printf("  Foscam NVR channel  %.3f s\n  RTSP CameraSource   %.3f s\n  ratio %.2f (goal <= 1.2)\n\n",
                a, b, b > 0 ? a / b : 0);
    if (a > 1.2 * b)
        bench::verdict().miss("time to first frame", "over 1.2 times the RTSP source's");
}

struct Side
{
    double cpuPerStream = 0; // share of one core
    double slowestFps = 0;
    double meanFps = 0;
    bool running = false; // every stream gave frames
};

// `count` copies of the clip, each decoded by an `ffmpeg -threads 1 -re` of its own, all at once.
Side ffmpegAt(const QStringList &copies, int count, std::chrono::seconds window)
{
    struct Child
    {
        std::unique_ptr<QProcess> process;
        QByteArray pending;
        qint64 frames = 0;
    };
    std::vector<Child> children(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        Child &child = children[size_t(i)];
        child.process = std::make_unique<QProcess>();
        QProcess *process = child.process.get();
        QObject::connect(process, &QProcess::readyReadStandardOutput, [&child, process] {
            child.pending += process->readAllStandardOutput();
            qsizetype end;
            while ((end = child.pending.indexOf('\n')) >= 0) {
                const QByteArray line = child.pending.left(end).trimmed();
                child.pending.remove(0, end + 1);
                if (line.startsWith("frame="))
                    child.frames = line.mid(6).toLongLong();
            }
        });
        process->start(QStringLiteral("ffmpeg"),
                       { QStringLiteral("-hide_banner"), QStringLiteral("-nostdin"),
                         QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-threads"),
                         QStringLiteral("1"), QStringLiteral("-re"), QStringLiteral("-stream_loop"),
                         QStringLiteral("-1"), QStringLiteral("-i"), copies[i % copies.size()],
                         QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-progress"),
                         QStringLiteral("pipe:1"), QStringLiteral("-stats_period"), QStringLiteral("0.25"),
                         QStringLiteral("-") });
    }
    Side side;
    side.running = waitUntil(
        [&] { return std::all_of(children.begin(), children.end(), [](auto &c) { return c.frames > 0; }); },
        30s);
    spinFor(2s); // as the channels: past the start
    std::vector<qint64> before;
    double cpu0 = 0;
    for (Child &child : children) {
        before.push_back(child.frames);
        cpu0 += cpuOf(child.process->processId()).value_or(0);
    }
    QElapsedTimer wall;
    wall.start();
    spinFor(window);
    double cpu1 = 0;
    for (Child &child : children)
        cpu1 += cpuOf(child.process->processId()).value_or(0);
    const double seconds = double(wall.nsecsElapsed()) / 1e9;
    side.cpuPerStream = (cpu1 - cpu0) / seconds / count;
    side.slowestFps = 1e9;
    double sum = 0;
    // The progress lines come every 0.25 s: the counts lag by up to that much at both ends of the
    // window, which cancels out.
    for (size_t i = 0; i < children.size(); ++i) {
        const double fps = double(children[i].frames - before[i]) / seconds;
        side.slowestFps = std::min(side.slowestFps, fps);
        sum += fps;
    }
    side.meanFps = sum / count;
    for (Child &child : children)
        child.process->terminate();
    for (Child &child : children)
        if (!child.process->waitForFinished(3000))
            child.process->kill();
    spinFor(500ms);
    return side;
}

// The copies of the clip, one per ffmpeg, made once beside it.
QStringList clipCopies(const QString &clip, int count)
{
    QStringList copies;
    for (int i = 0; i < count; ++i) {
        const QString copy = QStringLiteral("%1.copy%2.mkv").arg(clip).arg(i);
        if (!QFileInfo::exists(copy) && !QFile::copy(clip, copy))
            return {};
        copies << copy;
    }
    return copies;
}

constexpr double kClipFps = 25;

void cpuPerStream(quint16 port, const QString &clip, const std::vector<int> &counts,
                  std::chrono::seconds window, bool allLive)
{
    std::printf("CPU per stream, 1080p25 main streams of one recorder, %lld s window, %% of one core; "
                "beside as many ffmpeg -threads 1 -re at once, each on its own copy of the clip\n",
                static_cast<long long>(window.count()));
    const QStringList copies = clipCopies(clip, *std::max_element(counts.begin(), counts.end()));
    if (copies.isEmpty()) {
        bench::verdict().fail("CPU per stream", "could not copy the clip for the ffmpeg anchors");
        return;
    }
    for (int count : counts) {
        const std::string name = std::to_string(count) + " channels";
        const Side anchor = ffmpegAt(copies, count, window);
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
        QElapsedTimer wall;
        wall.start();
        spinFor(window);
        const double seconds = double(wall.nsecsElapsed()) / 1e9;
        const double cpu = (processSeconds(RUSAGE_SELF) - cpuBefore) / seconds;
        const double mainThread = (threadSeconds() - mainBefore) / seconds;
        double slowest = 1e9, sum = 0;
        for (size_t i = 0; i < channels.size(); ++i) {
            const double fps = double(*channels[i].frames - framesBefore[i]) / seconds;
            slowest = std::min(slowest, fps);
            sum += fps;
        }
        for (auto &channel : channels)
            channel.source->stop();
        channels.clear();
        spinFor(2s);
        if (!live) {
            bench::verdict().fail("CPU per stream, " + name, "not all live within 120 s");
            continue;
        }
        if (!anchor.running || anchor.slowestFps < kClipFps - 1) {
            char why[120];
            std::snprintf(why, sizeof why, "the ffmpeg anchor fell behind the clip: slowest %.1f fps of %.0f",
                          anchor.slowestFps, kClipFps);
            bench::verdict().fail("CPU per stream, " + name, why);
            continue;
        }
        std::printf(
            "  %2d x ffmpeg -threads 1 -re: %.1f %% per stream, %.1f frames/s per stream (slowest %.1f)\n",
            count, anchor.cpuPerStream * 100, anchor.meanFps, anchor.slowestFps);
        std::printf(
            "  %2d channels: %.1f %% per stream (ratio %.2f, goal <= 1.3), main thread %.1f %% of a core, "
            "%.1f frames/s per stream (slowest %.1f, goal >= %.0f)\n",
            count, cpu / count * 100, anchor.cpuPerStream > 0 ? cpu / count / anchor.cpuPerStream : 0,
            mainThread * 100, sum / count, slowest, kClipFps - 1);
        if (allLive)
            std::printf("  %2d channels all live after %.2f s\n", count, liveAfter);
        if (slowest < kClipFps - 1)
            bench::verdict().miss("frames per second, slowest of " + name, "below the clip's 25");
        if (cpu / count > 1.3 * anchor.cpuPerStream)
            bench::verdict().miss("CPU per stream, " + name, "over 1.3 times ffmpeg's");
        if (mainThread > 0.05)
            bench::verdict().miss("main thread, " + name, "over 5 % of a core");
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
    if (args.size() % 2 == 0)
        bench::usage(
            "nvr_live_bench [--only ttff,cpu,alllive] [--connects N] [--streams 1,8,16] [--seconds S]");
    QString h264, mkv;
    if (!makeClips(h264, mkv)) {
        bench::verdict().fail("clip", "could not make the clips (GStreamer's x264enc and ffmpeg needed)");
        return bench::verdict().exitCode();
    }
    Recorder recorder;
    if (!recorder.start()) {
        bench::verdict().fail("recorder", "the recorder simulator did not start");
        return bench::verdict().exitCode();
    }
    QProcess server;
    const quint16 rtspPort
        = bench::startTestServer(server,
                                 { QStringLiteral("--fps"), QStringLiteral("25"), QStringLiteral("--clip"),
                                   QStringLiteral("clip=") + mkv },
                                 QStringLiteral("none"));
    if (rtspPort == 0) {
        bench::verdict().fail("server", "the GStreamer RTSP server did not start");
        return bench::verdict().exitCode();
    }
    std::printf("recorder at 127.0.0.1:%u, RTSP server at 127.0.0.1:%u, %ld cores\n\n", recorder.port(),
                rtspPort, sysconf(_SC_NPROCESSORS_ONLN));
    std::fflush(stdout);
    if (only.contains(u"ttff"))
        timeToFirstFrame(recorder.port(), rtspPort, connects);
    std::fflush(stdout);
    if (only.contains(u"cpu") || only.contains(u"alllive"))
        // The anchors loop the remuxed clip: FFmpeg's raw H.264 input does not loop, so it would
        // stop after one pass and its CPU be spread over a window it did not decode in.
        cpuPerStream(recorder.port(), mkv, only.contains(u"cpu") ? streams : std::vector<int> { 16 }, window,
                     only.contains(u"alllive"));
    server.terminate();
    server.waitForFinished(3000);
    return bench::verdict().exitCode();
}

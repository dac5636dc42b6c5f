// Opens camera sources against the local GStreamer RTSP server (tests/peers/rtsp_server.py)
// and measures the live path as a user meets it, next to FFmpeg's own tools on the same mounts:
//
//   ttff     time from start() to the first decoded frame over N connects, against ffprobe
//            reading the first frame (both over RTSP/TCP; each connect starts the clip afresh),
//            ffprobe's own start-up (the same command against a closed port, median) taken off
//            each of its samples
//   cpu      CPU per stream at 1, 8 and 16 streams of 1080p25 H.264, against
//            `ffmpeg -threads 1 -rtsp_transport tcp -i URL -f null -`; the streams are
//            served from a pre-encoded clip, so the server encodes nothing
//   latency  time from the server sending a frame's last packet (it stamps the wall clock of
//            each frame) to the frame reaching the source's sink, where the pacer would take it
//   midgop   frames shown before the first clean key frame when joining a shared stream
//            (GOP of 50) mid-GOP
//
//   source_bench [--only ttff,cpu,latency,midgop] [--connects 20] [--streams 1,8,16]
//                [--seconds 10] [--joins 10] [--clip FILE]
//
// The clip (1080p25 H.264, GOP 50, 40 s) is made once with ffmpeg under the temporary
// directory unless --clip names one. Each figure is a ratio of two runs on the same machine
// in the same minute; a busy machine moves both. Exit status as in Verdict.h: a case whose
// connects all failed, or whose streams lost frames, is a failure, not a figure. With
// DAZE_BENCH_BREAK=1 the camera sources connect to a closed port.

#include "ProcessCpu.h"
#include "Storage/MemoryCredentialStore.h"
#include "Streaming/CameraSource.h"
#include "TestServer.h"
#include "Verdict.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QRandomGenerator>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <vector>

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

using namespace daze;
using namespace std::chrono_literals;
using daze::bench::cpuOf;
using daze::bench::spinFor;
using daze::bench::waitUntil;

namespace {

constexpr double kFrameInterval = 1.0 / 25;

double wallNow()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double cpuSelf()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Summary
{
    double median = 0, p95 = 0, mean = 0, max = 0;
    size_t n = 0;
};

Summary summarise(std::vector<double> values)
{
    Summary s;
    s.n = values.size();
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    s.median = values[values.size() / 2];
    s.p95 = values[std::min(values.size() - 1, size_t(std::ceil(double(values.size()) * 0.95)) - 1)];
    s.mean = std::accumulate(values.begin(), values.end(), 0.0) / double(values.size());
    s.max = values.back();
    return s;
}

// The GStreamer server, with the send stamps of the stamped mount as they come.
class Server
{
public:
    bool start(const QString &clip)
    {
        m_port = bench::startTestServer(m_process,
                                        { QStringLiteral("--fps"), QStringLiteral("25"),
                                          QStringLiteral("--size"), QStringLiteral("640x360"),
                                          QStringLiteral("--clip"), QStringLiteral("clip=") + clip,
                                          QStringLiteral("--stamp"), QStringLiteral("h264aac") },
                                        QStringLiteral("none"));
        // The send stamps come after READY, while a client plays.
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { readLines(); });
        readLines();
        return m_port != 0;
    }
    ~Server()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(3000))
            m_process.kill();
        m_process.waitForFinished(3000);
    }

    QString url(const QString &mount) const
    {
        return QStringLiteral("rtsp://127.0.0.1:%1/%2").arg(m_port).arg(mount);
    }
    quint16 port() const { return m_port; }
    // When the frame with this RTP timestamp left the server, if it was stamped.
    std::optional<double> sentAt(std::uint32_t rtp) const
    {
        const auto at = m_sent.find(rtp);
        return at == m_sent.end() ? std::nullopt : std::optional(at->second);
    }

private:
    void readLines()
    {
        m_pending += m_process.readAllStandardOutput();
        qsizetype end;
        while ((end = m_pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(m_pending.left(end)).trimmed();
            m_pending.remove(0, end + 1);
            const QStringList words = line.split(u' ');
            auto field = [&](const QString &key) {
                for (const QString &word : words)
                    if (word.startsWith(key + u'='))
                        return word.mid(key.size() + 1);
                return QString();
            };
            if (line.startsWith(u"SENT"))
                m_sent[field(QStringLiteral("rtp")).toUInt()] = field(QStringLiteral("wall")).toDouble();
        }
    }

    QProcess m_process;
    QByteArray m_pending;
    quint16 m_port = 0;
    std::map<std::uint32_t, double> m_sent;
};

// One camera source on a mount of the server, counting what reaches its sink.
struct Probe
{
    std::atomic<qint64> frames { 0 };
    std::atomic<double> firstFrameAt { 0 }; // steady seconds
    std::function<void(const VideoFrame &)> onFrame; // on the decoder's thread; set before start()
    std::unique_ptr<CameraSource> source; // last: goes first, before what its sink touches

    Probe(const Server &server, const QString &mount, int index)
    {
        CameraConfig camera;
        camera.id = QUuid::createUuid();
        camera.name = QStringLiteral("bench %1").arg(index);
        camera.host = QStringLiteral("127.0.0.1");
        camera.port = bench::portOrClosed(server.port());
        camera.transport = DirectRTSP { mount, mount };
        source = std::make_unique<CameraSource>(camera, std::make_shared<MemoryCredentialStore>(), false);
        source->setFrameSink([this](const VideoFrame &frame) {
            if (frames.fetch_add(1) == 0)
                firstFrameAt
                    = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
                          .count();
            if (onFrame)
                onFrame(frame);
        });
    }
};

double steadyNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---- time to first frame ----

void timeToFirstFrame(const Server &server, int connects)
{
    std::vector<double> ours, theirs;
    for (int i = 0; i < connects; ++i) {
        Probe probe(server, QStringLiteral("clip"), i);
        const double started = steadyNow();
        probe.source->start();
        if (waitUntil([&] { return probe.frames > 0; }, 20s))
            ours.push_back(probe.firstFrameAt - started);
        probe.source->stop();
        spinFor(100ms);
    }
    // ffprobe as it comes, and without its stream analysis (the closest it gets to a viewer).
    const auto ffprobe = [&](QStringList extra, const QString &url, bool refused = false) {
        std::vector<double> times;
        for (int i = 0; i < connects; ++i) {
            QProcess process;
            const double started = steadyNow();
            process.start(QStringLiteral("ffprobe"),
                          QStringList { QStringLiteral("-v"), QStringLiteral("error") } + extra
                              + QStringList { QStringLiteral("-rtsp_transport"), QStringLiteral("tcp"),
                                              QStringLiteral("-select_streams"), QStringLiteral("v:0"),
                                              QStringLiteral("-show_frames"),
                                              QStringLiteral("-read_intervals"), QStringLiteral("%+#1"),
                                              QStringLiteral("-show_entries"),
                                              QStringLiteral("frame=key_frame"), QStringLiteral("-of"),
                                              QStringLiteral("csv"), url });
            const bool ended = process.waitForFinished(20000);
            const double seconds = steadyNow() - started;
            // Against the closed port the refusal is what is timed: ffprobe's exec, library load
            // and option parsing, then one refused connect.
            if (ended && (refused || process.readAllStandardOutput().startsWith("frame")))
                times.push_back(seconds);
            spinFor(100ms);
        }
        return times;
    };
    const QStringList noAnalysis { QStringLiteral("-analyzeduration"), QStringLiteral("0"),
                                   QStringLiteral("-probesize"), QStringLiteral("32") };
    const Summary a = summarise(ours);
    const std::vector<double> startUps
        = ffprobe(noAnalysis, QStringLiteral("rtsp://127.0.0.1:%1/clip").arg(bench::closedPort()), true);
    const Summary startUp = summarise(startUps);
    const auto lessStartUp = [&](std::vector<double> times) {
        for (double &t : times)
            t -= startUp.median;
        return summarise(times);
    };
    const Summary b = lessStartUp(ffprobe({}, server.url(QStringLiteral("clip"))));
    const Summary c = lessStartUp(ffprobe(noAnalysis, server.url(QStringLiteral("clip"))));
    std::printf("time to first frame, /clip 1080p25 H.264 over RTSP/TCP, %d connects\n", connects);
    bool measured = true;
    const auto check = [&](const char *name, const Summary &s) {
        if (s.n < size_t(connects)) {
            bench::verdict().fail(name,
                                  s.n == 0 ? "every connect timed out or failed"
                                           : std::to_string(size_t(connects) - s.n) + " of "
                                          + std::to_string(connects) + " connects timed out or failed");
            measured = false;
        }
    };
    check("time to first frame, camera source", a);
    check("time to first frame, ffprobe start-up alone", startUp);
    check("time to first frame, ffprobe", b);
    check("time to first frame, ffprobe without stream analysis", c);
    // The start-up taken off is a median of its own: on a busy machine it can swallow a sample.
    if (measured && (b.median <= 0 || c.median <= 0)) {
        bench::verdict().fail("time to first frame, ffprobe",
                              "its start-up varied more than its whole time: the machine is too busy");
        measured = false;
    }
    if (!measured)
        return;
    std::printf("  camera source               n=%2zu median %6.3f s  p95 %6.3f s  max %6.3f s\n", a.n,
                a.median, a.p95, a.max);
    std::printf("  ffprobe start-up alone      n=%2zu median %6.3f s  (closed port; taken off both below)\n",
                startUp.n, startUp.median);
    std::printf("  ffprobe                     n=%2zu median %6.3f s  p95 %6.3f s  max %6.3f s  ratio %.2f\n",
                b.n, b.median, b.p95, b.max, b.median > 0 ? a.median / b.median : NAN);
    std::printf("  ffprobe, no stream analysis n=%2zu median %6.3f s  p95 %6.3f s  max %6.3f s  ratio %.2f\n",
                c.n, c.median, c.p95, c.max, c.median > 0 ? a.median / c.median : NAN);
    std::printf("  goal: ratio (median) <= 1.2\n\n");
    if (c.median <= 0 || a.median > 1.2 * c.median)
        bench::verdict().miss("time to first frame", "median over 1.2 times ffprobe's (start-up taken off)");
}

// ---- CPU per stream ----

struct CpuFigure
{
    double cpuPerStream = 0; // share of one core
    double slowestFps = 0;
};

CpuFigure oursAt(const Server &server, int streams, std::chrono::seconds window)
{
    std::vector<std::unique_ptr<Probe>> probes;
    for (int i = 0; i < streams; ++i) {
        probes.push_back(std::make_unique<Probe>(server, QStringLiteral("clip"), i));
        probes.back()->source->start();
    }
    waitUntil(
        [&] { return std::all_of(probes.begin(), probes.end(), [](auto &p) { return p->frames > 0; }); },
        30s);
    spinFor(2s); // past the server's start-up burst
    std::vector<qint64> before;
    for (auto &p : probes)
        before.push_back(p->frames);
    const double cpu0 = cpuSelf(), wall0 = steadyNow();
    spinFor(window);
    const double cpu1 = cpuSelf(), wall1 = steadyNow();
    CpuFigure figure;
    figure.cpuPerStream = (cpu1 - cpu0) / (wall1 - wall0) / streams;
    figure.slowestFps = 1e9;
    for (size_t i = 0; i < probes.size(); ++i)
        figure.slowestFps
            = std::min(figure.slowestFps, double(probes[i]->frames - before[i]) / (wall1 - wall0));
    for (auto &p : probes)
        p->source->stop();
    probes.clear();
    spinFor(500ms);
    return figure;
}

CpuFigure ffmpegAt(const Server &server, int streams, std::chrono::seconds window)
{
    struct Child
    {
        std::unique_ptr<QProcess> process;
        QByteArray pending;
        qint64 frames = 0;
    };
    std::vector<Child> children(streams);
    for (Child &child : children) {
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
                         QStringLiteral("1"), QStringLiteral("-rtsp_transport"), QStringLiteral("tcp"),
                         QStringLiteral("-i"), server.url(QStringLiteral("clip")), QStringLiteral("-f"),
                         QStringLiteral("null"), QStringLiteral("-progress"), QStringLiteral("pipe:1"),
                         QStringLiteral("-stats_period"), QStringLiteral("0.25"), QStringLiteral("-") });
    }
    waitUntil(
        [&] { return std::all_of(children.begin(), children.end(), [](auto &c) { return c.frames > 0; }); },
        30s);
    spinFor(2s);
    std::vector<qint64> before;
    double cpu0 = 0;
    for (Child &child : children) {
        before.push_back(child.frames);
        cpu0 += cpuOf(child.process->processId()).value_or(0);
    }
    const double wall0 = steadyNow();
    spinFor(window);
    double cpu1 = 0;
    for (Child &child : children)
        cpu1 += cpuOf(child.process->processId()).value_or(0);
    const double wall1 = steadyNow();
    CpuFigure figure;
    figure.cpuPerStream = (cpu1 - cpu0) / (wall1 - wall0) / streams;
    figure.slowestFps = 1e9;
    // The progress lines come every 0.25 s: the frame counts lag by up to that much at both
    // ends of the window, which cancels out.
    for (size_t i = 0; i < children.size(); ++i)
        figure.slowestFps
            = std::min(figure.slowestFps, double(children[i].frames - before[i]) / (wall1 - wall0));
    for (Child &child : children)
        child.process->terminate();
    for (Child &child : children)
        child.process->waitForFinished(3000);
    spinFor(500ms);
    return figure;
}

void cpuPerStream(const Server &server, const std::vector<int> &streamCounts, std::chrono::seconds window)
{
    std::printf("CPU per stream, /clip 1080p25 H.264 (pre-encoded), %lld s window, %% of one core\n",
                qint64(window.count()));
    for (int streams : streamCounts) {
        const CpuFigure ours = oursAt(server, streams, window);
        const CpuFigure theirs = ffmpegAt(server, streams, window);
        // A stream that fell behind the clip's 25 fps did less work: its CPU is no figure.
        const std::string name = std::to_string(streams) + " streams";
        if (ours.slowestFps < 24 || theirs.slowestFps < 24) {
            char why[160];
            std::snprintf(
                why, sizeof why,
                "frames lost: slowest stream %.1f fps (camera source), %.1f fps (ffmpeg), clip 25 fps",
                ours.slowestFps, theirs.slowestFps);
            bench::verdict().fail("CPU per stream, " + name, why);
            continue;
        }
        if (ours.cpuPerStream > 1.2 * theirs.cpuPerStream)
            bench::verdict().miss("CPU per 1080p stream, " + name, "over 1.2 times ffmpeg's");
        std::printf(
            "  %2d streams: camera source %6.1f%% (slowest %5.1f fps)  ffmpeg -threads 1 %6.1f%% (slowest "
            "%5.1f fps)  ratio %.2f   goal <= 1.3\n",
            streams, ours.cpuPerStream * 100, ours.slowestFps, theirs.cpuPerStream * 100, theirs.slowestFps,
            theirs.cpuPerStream > 0 ? ours.cpuPerStream / theirs.cpuPerStream : NAN);
    }
    std::printf("\n");
}

// ---- latency before the pacer ----

void latency(const Server &server, std::chrono::seconds window)
{
    std::mutex lock;
    std::vector<std::pair<std::uint32_t, double>> arrivals; // RTP timestamp, wall clock at the sink
    Probe probe(server, QStringLiteral("h264aac"), 0);
    probe.onFrame = [&](const VideoFrame &frame) {
        const double now = wallNow();
        const auto rtp = std::uint32_t(std::llround(frame.presentationTime * 90000.0));
        std::lock_guard guard(lock);
        arrivals.emplace_back(rtp, now);
    };
    probe.source->start();
    waitUntil([&] { return probe.frames > 0; }, 20s);
    spinFor(window);
    probe.source->stop();
    spinFor(500ms); // the last stamps
    std::vector<double> delays;
    {
        std::lock_guard guard(lock);
        for (const auto &[rtp, at] : arrivals)
            if (auto sent = server.sentAt(rtp))
                delays.push_back(at - *sent);
    }
    const Summary s = summarise(delays);
    if (s.n == 0) {
        bench::verdict().fail("latency before the pacer", "no frame matched with its send stamp");
        return;
    }
    std::printf(
        "latency before the pacer, /h264aac 640x360p25 H.264, server send stamp to sink, %zu of %zu frames "
        "matched\n",
        s.n, arrivals.size());
    std::printf(
        "  median %6.1f ms  p95 %6.1f ms  max %6.1f ms   goal p95 <= %.0f ms (one frame interval)\n\n",
        s.median * 1e3, s.p95 * 1e3, s.max * 1e3, kFrameInterval * 1e3);
}

// ---- joining mid-GOP ----

void midGop(const Server &server, int joins)
{
    // A viewer already on the shared mount keeps its stream running, so joiners land mid-GOP.
    Probe keeper(server, QStringLiteral("h264aac"), 0);
    keeper.source->start();
    waitUntil([&] { return keeper.frames > 0; }, 20s);
    std::vector<int> before;
    int escaped = 0;
    for (int i = 0; i < joins; ++i) {
        spinFor(std::chrono::milliseconds(200 + QRandomGenerator::global()->bounded(1800)));
        Probe joiner(server, QStringLiteral("h264aac"), i + 1);
        std::atomic<int> shownBeforeKey = 0;
        std::atomic<bool> keySeen = false;
        joiner.onFrame = [&](const VideoFrame &frame) {
            if (keySeen)
                return;
            if (frame.picture->key_frame)
                keySeen = true;
            else
                ++shownBeforeKey;
        };
        joiner.source->start();
        waitUntil([&] { return keySeen.load() || joiner.frames > 200; }, 10s);
        if (!keySeen)
            ++escaped;
        before.push_back(shownBeforeKey);
        joiner.source->stop();
    }
    keeper.source->stop();
    if (escaped > 0) {
        bench::verdict().fail("mid-GOP joins",
                              std::to_string(escaped) + " of " + std::to_string(joins)
                                  + " joins never saw a key frame");
        return;
    }
    const int total = std::accumulate(before.begin(), before.end(), 0);
    std::printf("frames shown before the first clean key frame, %d mid-GOP joins of /h264aac (GOP 50)\n",
                joins);
    std::printf("  total %d (per join:", total);
    for (int n : before)
        std::printf(" %d", n);
    std::printf(")   goal 0; joins that never saw a key frame: %d\n\n", escaped);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("com.lumora.daze.*=false"));

    QStringList only { QStringLiteral("ttff"), QStringLiteral("cpu"), QStringLiteral("latency"),
                       QStringLiteral("midgop") };
    int connects = 20, joins = 10;
    std::vector<int> streams { 1, 8, 16 };
    std::chrono::seconds window { 10 };
    QString clipArgument;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        const QString &key = args[i], &value = args[i + 1];
        if (key == u"--only")
            only = value.split(u',');
        else if (key == u"--connects")
            connects = value.toInt();
        else if (key == u"--joins")
            joins = value.toInt();
        else if (key == u"--seconds")
            window = std::chrono::seconds(value.toInt());
        else if (key == u"--clip")
            clipArgument = value;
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
        bench::usage("source_bench [--only ttff,cpu,latency,midgop] [--connects N] [--streams 1,8,16] "
                     "[--seconds S] [--joins N] [--clip FILE]");

    const QString clip = clipArgument.isEmpty() ? bench::ensureClip(QSize(1920, 1080), 40) : clipArgument;
    if (clip.isEmpty()) {
        bench::verdict().fail("clip", "could not make the clip (ffmpeg with libx264 needed)");
        return bench::verdict().exitCode();
    }
    Server server;
    if (!server.start(clip)) {
        bench::verdict().fail("server", "the GStreamer RTSP server did not start");
        return bench::verdict().exitCode();
    }
    std::printf("server at 127.0.0.1:%u, %ld cores\n\n", server.port(), sysconf(_SC_NPROCESSORS_ONLN));
    std::fflush(stdout);
    if (only.contains(u"ttff"))
        timeToFirstFrame(server, connects);
    std::fflush(stdout);
    if (only.contains(u"cpu"))
        cpuPerStream(server, streams, window);
    std::fflush(stdout);
    if (only.contains(u"latency"))
        latency(server, window);
    std::fflush(stdout);
    if (only.contains(u"midgop"))
        midGop(server, joins);
    return bench::verdict().exitCode();
}

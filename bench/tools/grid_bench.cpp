// The live grid under load, with the application's own widgets: cameras of the GStreamer RTSP
// test server (H.264 at 25 fps) in a layout of a real application model (stores in memory: a
// throw-away profile), shown by CameraGridView in a window on an X server of its own (Xvfb).
// After every tile has shown a picture and a warm-up, it measures for a while:
//
// - painted frames per second of each tile (each new picture counted once, however often it
//   was redrawn), and each tile's longest time without a new picture;
// - the main thread's busy time per second: wall time spent handling events (every delivery
//   through QApplication::notify, outermost only), and its CPU time;
// - the lateness of a 10 ms main-thread timer (a precise single-shot timer armed again each
//   time it fires): worst, 99th percentile and mean, and how long the worst shot waited for a
//   CPU (a busy machine delays the thread whatever it does); the event deliveries that took
//   over 5 ms, to tell what held the main thread;
// - the whole process's CPU time, its page faults and context switches per painted picture,
//   and the CPU and context switches of each stage's threads (receive, decode, pace + convert,
//   the main thread's painting);
// - with --anchor, the CPU of one `ffmpeg -threads 1 -rtsp_transport tcp -i URL -f null -` per
//   tile, all reading the same stream over the same window, and the ratio of the two;
// - the machine's load average before and after, since the figures mean little on a busy machine.
//
//   grid_bench [--seconds 10] [--warmup 3] [--window 1920x1080] [--tiles 16] [--size 640x360]
//              [--anchor] [--here]
//
// By default sixteen cameras, each a mount of its own (a mix of moving and still test patterns),
// in the built-in 4x4 layout. --tiles 1, 4, 9 or 16 uses that built-in layout, 64 a custom 8x8
// one. --anchor (or --size) shows one pre-encoded clip at --size (made once with ffmpeg) in every
// tile, as N cameras of one local stream; --anchor runs N ffmpeg processes reading it beside.
//
// Without --here it starts itself again under `xvfb-run -a` (screen 1920x1080x24), so the one
// command works with or without a display. Exit status: 0 every goal met (every tile paints at
// least 24 pictures a second; without --anchor the main thread busy less than half the time; with
// --anchor the CPU within 1.2x of ffmpeg's, 1.3x for a single tile of 1080 lines or more);
// 1 a goal missed; 2 bad arguments; 3 nothing measured (a "FAILED: ..." line says why), as in Verdict.h.
// With DAZE_BENCH_BREAK=1 the cameras point at a closed port.

#include "App/AppModel.h"
#include "App/LiveSourceFactory.h"
#include "ProcessCpu.h"
#include "Storage/MemoryCredentialStore.h"
#include "Storage/MemoryKeyValueStore.h"
#include "Storage/PersistedState.h"
#include "Storage/SettingsStore.h"
#include "Streaming/CameraSource.h"
#include "TestServer.h"
#include "UI/LiveGrid/CameraGridView.h"
#include "UI/LiveGrid/CameraTileView.h"
#include "UI/LiveGrid/VideoSurface.h"
#include "UI/LiveGrid/ZoomableVideo.h"
#include "Verdict.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QMap>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <unistd.h>

using namespace daze;
using daze::bench::loadAverage;
using daze::bench::processCpuSeconds;
using daze::bench::runUnderXvfb;
using daze::bench::threadCpuSeconds;
using daze::bench::waitUntil;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kFps = 25;
constexpr double kGoalFps = 24;
constexpr double kGoalBusy = 0.5;
constexpr double kGoalRatio = 1.2; // against ffmpeg's CPU
constexpr double kGoalRatioSingleLarge = 1.3; // one tile of 1080 lines or more
constexpr auto kTimerInterval = std::chrono::milliseconds(10);
// Moving (ball, snow) and still (smpte, pinwheel) pictures, as a real grid mixes busy and quiet
// scenes: a still picture still arrives 25 times a second and is painted as often.
constexpr const char *kPatterns[] = { "ball", "snow", "smpte", "pinwheel" };

// Wall time spent in event delivery on the main thread, outermost deliveries only; the
// slow deliveries are kept, to tell what held the main thread when the timer came late.
class TimedApplication : public QApplication
{
public:
    using QApplication::QApplication;

    static constexpr double kSlowEventMs = 5;

    struct Slow
    {
        double ms = 0;
        double at = 0; // seconds into the measurement
        QString what;
    };

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (m_depth++ > 0 || !m_counting) {
            const bool handled = QApplication::notify(receiver, event);
            --m_depth;
            return handled;
        }
        const auto start = Steady::now();
        // Read before delivery: the receiver may be gone after it.
        const char *className = receiver->metaObject()->className();
        const int type = int(event->type());
        const bool handled = QApplication::notify(receiver, event);
        const auto spent = Steady::now() - start;
        m_busy += spent;
        --m_depth;
        const double ms = std::chrono::duration<double, std::milli>(spent).count();
        if (ms > kSlowEventMs)
            m_slow.push_back({ ms, std::chrono::duration<double>(start - m_start).count(),
                               QStringLiteral("%1, event type %2").arg(QLatin1String(className)).arg(type) });
        return handled;
    }

    void startCounting()
    {
        m_busy = {};
        m_slow.clear();
        m_start = Steady::now();
        m_counting = true;
    }
    double busySeconds() const { return std::chrono::duration<double>(m_busy).count(); }
    const std::vector<Slow> &slowEvents() const { return m_slow; }

private:
    int m_depth = 0;
    bool m_counting = false;
    Steady::duration m_busy {};
    Steady::time_point m_start;
    std::vector<Slow> m_slow;
};

// Time the calling thread has spent runnable but waiting for a CPU (the scheduler's run
// delay), in milliseconds; 0 where the kernel does not tell.
double runQueueWaitMs()
{
    QFile file(QStringLiteral("/proc/thread-self/schedstat"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = file.readAll().split(' ');
    return fields.size() >= 2 ? fields[1].toDouble() / 1e6 : 0;
}

void spin(std::chrono::milliseconds duration)
{
    waitUntil([] { return false; }, duration);
}

struct Options
{
    int seconds = 10;
    int warmup = 3;
    QSize window { 1920, 1080 };
    int tiles = 16;
    QSize size { 640, 360 };
    bool shared = false; // one mount for every tile
    bool anchor = false;
    bool here = false;
};

[[noreturn]] void usage()
{
    std::fprintf(stderr,
                 "usage: grid_bench [--seconds N] [--warmup N] [--window WxH] [--tiles 1|4|9|16|64] "
                 "[--size WxH] [--anchor] [--here]\n");
    std::exit(2);
}

QSize parseSize(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char('x'));
    const QSize size = parts.size() == 2 ? QSize(parts[0].toInt(), parts[1].toInt()) : QSize();
    if (size.isEmpty())
        usage();
    return size;
}

// CPU seconds (user + system) and faults of a process or thread, from its /proc stat file.
struct ProcStat
{
    std::string name;
    double cpu = 0;
    double minorFaults = 0;
    double majorFaults = 0;
    bool ok = false;
};

ProcStat readStat(const QString &path)
{
    ProcStat stat;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return stat;
    const QByteArray text = file.readAll();
    // The name is in parentheses and may hold spaces; the fields after it are plain.
    const qsizetype open = text.indexOf('('), close = text.lastIndexOf(')');
    if (open < 0 || close < open)
        return stat;
    stat.name = text.mid(open + 1, close - open - 1).toStdString();
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    // After the name: state(3) ... minflt(10) cminflt majflt(12) cmajflt utime(14) stime(15).
    if (fields.size() < 13)
        return stat;
    static const double ticks = double(sysconf(_SC_CLK_TCK));
    stat.minorFaults = fields[10 - 3].toDouble();
    stat.majorFaults = fields[12 - 3].toDouble();
    stat.cpu = (fields[14 - 3].toDouble() + fields[15 - 3].toDouble()) / ticks;
    stat.ok = true;
    return stat;
}

double contextSwitches(const QString &statusPath)
{
    QFile file(statusPath);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    double total = 0;
    for (const QByteArray &line : file.readAll().split('\n'))
        if (line.startsWith("voluntary_ctxt_switches:") || line.startsWith("nonvoluntary_ctxt_switches:"))
            total += line.mid(line.indexOf(':') + 1).trimmed().toDouble();
    return total;
}

// The stage a thread of this process works for, by the name its code gives it.
std::string stageOf(const std::string &thread, const std::string &mainName)
{
    if (thread == mainName)
        return "paint (main thread)";
    if (thread == "live-decode")
        return "decode";
    if (thread == "daze.playout" || thread == "daze.convert")
        return "pace + convert";
    if (thread == "daze.rtsp-read")
        return "receive";
    return "other";
}

struct StageSample
{
    double cpu = 0;
    double switches = 0;
};

// CPU and context switches of this process's living threads, summed by stage.
std::map<std::string, StageSample> sampleStages()
{
    std::map<std::string, StageSample> stages;
    const std::string mainName = readStat(QStringLiteral("/proc/self/stat")).name;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const ProcStat stat = readStat(tasks.filePath(tid + QStringLiteral("/stat")));
        if (!stat.ok)
            continue;
        StageSample &stage = stages[stageOf(stat.name, mainName)];
        stage.cpu += stat.cpu;
        stage.switches += contextSwitches(tasks.filePath(tid + QStringLiteral("/status")));
    }
    return stages;
}

Options parse(int argc, char **argv)
{
    Options options;
    bool windowGiven = false;
    for (int i = 1; i < argc; ++i) {
        const QString key = QString::fromLocal8Bit(argv[i]);
        const bool hasValue = i + 1 < argc;
        const QString value = hasValue ? QString::fromLocal8Bit(argv[i + 1]) : QString();
        const bool takesValue = key == u"--seconds" || key == u"--warmup" || key == u"--window"
            || key == u"--tiles" || key == u"--size";
        if (takesValue && !hasValue)
            usage();
        if (key == u"--here") {
            options.here = true;
        } else if (key == u"--anchor") {
            options.anchor = true;
            options.shared = true;
        } else if (key == u"--seconds") {
            options.seconds = std::max(1, value.toInt());
            ++i;
        } else if (key == u"--warmup") {
            options.warmup = std::max(0, value.toInt());
            ++i;
        } else if (key == u"--window") {
            options.window = parseSize(value);
            windowGiven = true;
            ++i;
        } else if (key == u"--tiles") {
            options.tiles = value.toInt();
            if (options.tiles != 1 && options.tiles != 4 && options.tiles != 9 && options.tiles != 16
                && options.tiles != 64)
                usage();
            ++i;
        } else if (key == u"--size") {
            options.size = parseSize(value);
            options.shared = true;
            ++i;
        } else {
            usage();
        }
    }
    // The window the CPU comparison was first measured in.
    if (options.shared && !windowGiven)
        options.window = QSize(1600, 1000);
    if (options.tiles != 16)
        options.shared = true;
    return options;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
}

} // namespace

int main(int argc, char **argv)
{
    const Options options = parse(argc, argv);
    if (!options.here)
        runUnderXvfb(argc, argv);

    TimedApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("com.lumora.daze.bench"));
    // One line per camera going live would bury the figures; warnings still show.
    QLoggingCategory::setFilterRules(QStringLiteral("com.lumora.daze.*.info=false"));
    const QString loadBefore = loadAverage();
    const int tiles = options.tiles;
    const QString caseName
        = QStringLiteral("%1 tiles of %2x%3").arg(tiles).arg(options.size.width()).arg(options.size.height());
    auto failed = [&](const QString &reason) {
        std::printf("FAILED: %s: %s\n", qPrintable(caseName), qPrintable(reason));
        std::fflush(stdout);
        return 3;
    };

    // The server: one mount per camera, each its own encoder and picture; or one pre-encoded
    // camera-like clip (testsrc2, a key frame every 2 s, 4 Mbit/s) that every camera plays, as N
    // cameras of one local stream: the server then encodes nothing, and the pictures cost what a
    // camera's do to decode (a test pattern on black would cost next to nothing).
    QStringList serverArguments { QStringLiteral("--fps"), QString::number(kFps) };
    if (options.shared) {
        const int clipSeconds = 180; // start-up, warm-up and measurement within one play
        if (options.warmup + options.seconds + 90 > clipSeconds)
            return failed(QStringLiteral("--warmup and --seconds longer than the clip allows"));
        const QString clip = bench::ensureClip(options.size, clipSeconds);
        if (clip.isEmpty())
            return failed(QStringLiteral("ffmpeg could not make the clip"));
        serverArguments << QStringLiteral("--clip") << QStringLiteral("cam=%1").arg(clip);
    } else {
        for (int i = 0; i < tiles; ++i)
            serverArguments << QStringLiteral("--mount")
                            << QStringLiteral("cam%1=%2,640x360")
                                   .arg(i)
                                   .arg(QLatin1String(kPatterns[i % std::size(kPatterns)]));
    }
    auto mountOf
        = [&](int i) { return options.shared ? QStringLiteral("cam") : QStringLiteral("cam%1").arg(i); };
    QProcess server;
    const quint16 port = bench::startTestServer(server, serverArguments, QStringLiteral("none"));
    if (!port)
        return failed(QStringLiteral("the RTSP test server did not start"));

    // The anchor: one ffmpeg per tile, reading the same stream the whole time.
    std::vector<std::unique_ptr<QProcess>> anchors;
    if (options.anchor) {
        for (int i = 0; i < tiles; ++i) {
            auto ffmpeg = std::make_unique<QProcess>();
            ffmpeg->setStandardOutputFile(QProcess::nullDevice());
            ffmpeg->setStandardErrorFile(QProcess::nullDevice());
            ffmpeg->start(QStringLiteral("ffmpeg"),
                          { QStringLiteral("-nostdin"), QStringLiteral("-threads"), QStringLiteral("1"),
                            QStringLiteral("-rtsp_transport"), QStringLiteral("tcp"), QStringLiteral("-i"),
                            QStringLiteral("rtsp://127.0.0.1:%1/%2").arg(port).arg(mountOf(i)),
                            QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-") });
            if (!ffmpeg->waitForStarted(10000))
                return failed(QStringLiteral("ffmpeg did not start (package ffmpeg)"));
            anchors.push_back(std::move(ffmpeg));
        }
    }

    // The cameras in the slots of the layout; every tile on the sub-stream path, which is the
    // same mount here. 64 tiles: a custom 8x8 layout, as the grid designer makes it.
    PersistedState state;
    LayoutSelection layout = LayoutSelection::standard(GridLayout::sixteen);
    if (tiles == 64) {
        CustomGridLayout custom;
        custom.id = QUuid::createUuid();
        custom.name = QStringLiteral("8 x 8");
        custom.columns = 8;
        custom.rows = 8;
        for (int i = 0; i < 64; ++i)
            custom.cells.append(GridCell { i, i % 8, i / 8, 1, 1 });
        state.customLayouts.append(custom);
        layout = LayoutSelection::custom(custom.id);
    } else {
        layout = LayoutSelection::standard(GridLayout(tiles));
    }
    state.layout = layout;
    LayoutAssignments assignments { layout, {}, {} };
    for (int i = 0; i < tiles; ++i) {
        CameraConfig camera;
        camera.id = QUuid::createUuid();
        camera.name = QStringLiteral("Camera %1").arg(i + 1);
        camera.host = QStringLiteral("127.0.0.1");
        camera.port = bench::portOrClosed(port);
        camera.transport = DirectRTSP { mountOf(i), mountOf(i) };
        state.cameras.append(camera);
        assignments.slots.insert(i, camera.id);
    }
    state.layoutAssignments = { assignments };
    auto settings = std::make_shared<MemoryKeyValueStore>();
    settings->set(encodePersistedState(state), SettingsStore::stateKey());
    AppModelServices services;
    services.sourceFactory = LiveSourceFactory::standard();
    services.detectionDefaults = std::make_shared<MemoryKeyValueStore>();
    auto model
        = std::make_unique<AppModel>(std::make_shared<MemoryCredentialStore>(),
                                     std::make_shared<SettingsStore>(settings), false, std::move(services));

    auto grid = std::make_unique<CameraGridView>(LiveGridParts::of(*model));
    grid->setWindowTitle(QStringLiteral("grid_bench"));
    grid->setGeometry(QRect(QPoint(0, 0), options.window));
    grid->show();

    auto surfaces = [&] {
        std::vector<VideoSurface *> list;
        for (int slot = 0; slot < tiles; ++slot) {
            CameraTileView *tile = grid->tile(slot);
            list.push_back(tile && tile->video() ? tile->video()->surface() : nullptr);
        }
        return list;
    };
    const bool allShowing = waitUntil(
        [&] {
            const auto list = surfaces();
            return std::all_of(list.begin(), list.end(),
                               [](VideoSurface *s) { return s && s->paintedFrames() > 0; });
        },
        std::chrono::seconds(60));
    if (!allShowing) {
        int showing = 0;
        for (VideoSurface *s : surfaces())
            showing += s && s->paintedFrames() > 0;
        return failed(
            QStringLiteral("only %1 of %2 tiles showed a picture within 60 s").arg(showing).arg(tiles));
    }
    spin(std::chrono::seconds(options.warmup));

    // The measured window.
    const std::vector<VideoSurface *> measured = surfaces();
    std::vector<quint64> paintedBefore;
    for (VideoSurface *s : measured)
        paintedBefore.push_back(s->paintedFrames());
    // Each tile's own counters of pictures thrown away on the way: by the live decode queue
    // (decoding fell behind) and by the pacer (a later picture fell due with it).
    struct Discards
    {
        DecodeCounts::Snapshot decode;
        std::int64_t pacerSkips = 0;
        qint64 generation = 0;
    };
    auto discards = [&] {
        std::vector<Discards> list;
        for (VideoSurface *s : measured) {
            Discards d;
            if (auto *camera = qobject_cast<CameraSource *>(s->source())) {
                d.decode = camera->decodeCounts();
                d.generation = camera->connectionGeneration();
            }
            d.pacerSkips = s->pacerSkips();
            list.push_back(d);
        }
        return list;
    };
    const std::vector<Discards> discardsBefore = discards();
    std::vector<double> lateness;
    QElapsedTimer clock;
    // Each tile's longest time without a new picture.
    std::vector<qint64> lastPainted(measured.size(), 0);
    std::vector<qint64> longestGap(measured.size(), 0);
    for (size_t i = 0; i < measured.size(); ++i) {
        QObject::connect(measured[i], &VideoSurface::framePainted, measured[i], [&, i] {
            const qint64 now = clock.nsecsElapsed();
            longestGap[i] = std::max(longestGap[i], now - lastPainted[i]);
            lastPainted[i] = now;
        });
    }
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    qint64 armedAt = 0;
    double waitAtArm = 0;
    double worstShotWait = 0; // of the latest shot, the time the main thread waited for a CPU
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        const double late = double(now - armedAt) / 1e6 - double(kTimerInterval.count());
        const double wait = runQueueWaitMs();
        if (lateness.empty() || late > *std::max_element(lateness.begin(), lateness.end()))
            worstShotWait = wait - waitAtArm;
        lateness.push_back(late);
        armedAt = clock.nsecsElapsed();
        waitAtArm = runQueueWaitMs();
        timer.start(kTimerInterval);
    });

    auto anchorCpu = [&] {
        double total = 0;
        for (const auto &ffmpeg : anchors)
            total += readStat(QStringLiteral("/proc/%1/stat").arg(ffmpeg->processId())).cpu;
        return total;
    };

    clock.start();
    const double mainCpuBefore = threadCpuSeconds();
    const double processCpuBefore = processCpuSeconds();
    const double runQueueWaitBefore = runQueueWaitMs();
    const ProcStat processBefore = readStat(QStringLiteral("/proc/self/stat"));
    const auto stagesBefore = sampleStages();
    const double anchorBefore = anchorCpu();
    app.startCounting();
    armedAt = clock.nsecsElapsed();
    waitAtArm = runQueueWaitMs();
    timer.start(kTimerInterval);
    spin(std::chrono::seconds(options.seconds));
    timer.stop();
    const double wall = double(clock.nsecsElapsed()) / 1e9;
    const double anchorAfter = anchorCpu();
    const auto stagesAfter = sampleStages();
    const ProcStat processAfter = readStat(QStringLiteral("/proc/self/stat"));
    const double busy = app.busySeconds() / wall;
    const double runQueueWait = (runQueueWaitMs() - runQueueWaitBefore) / 1000 / wall;
    const double mainCpu = (threadCpuSeconds() - mainCpuBefore) / wall;
    const double processCpu = (processCpuSeconds() - processCpuBefore) / wall;

    std::vector<double> fps;
    double painted = 0;
    for (size_t i = 0; i < measured.size(); ++i) {
        const double count = double(measured[i]->paintedFrames() - paintedBefore[i]);
        painted += count;
        fps.push_back(count / wall);
        // The time since the last picture counts too: a tile that stopped has no later one.
        longestGap[i] = std::max(longestGap[i], clock.nsecsElapsed() - lastPainted[i]);
    }
    if (painted == 0)
        return failed(QStringLiteral("no picture was painted in the measured window"));
    const std::vector<Discards> discardsAfter = discards();
    const QSize tileSize = grid->tile(0)->size();
    const double worstLate = lateness.empty() ? 0 : *std::max_element(lateness.begin(), lateness.end());
    const double meanLate = lateness.empty()
        ? 0
        : std::accumulate(lateness.begin(), lateness.end(), 0.0) / double(lateness.size());

    if (options.shared)
        std::printf("live grid: %d tiles of %dx%d at %d fps (one H.264 clip played by the GStreamer RTSP "
                    "test server, every tile a camera of its own), %s layout, window %dx%d on Xvfb, tiles "
                    "%dx%d, %.1f s "
                    "measured\n",
                    tiles, options.size.width(), options.size.height(), kFps,
                    tiles == 64 ? "custom 8x8" : qPrintable(QStringLiteral("built-in %1-tile").arg(tiles)),
                    options.window.width(), options.window.height(), tileSize.width(), tileSize.height(),
                    wall);
    else
        std::printf("live grid: %d tiles of 640x360 at %d fps (H.264 from the GStreamer RTSP test server), "
                    "4x4 layout, window %dx%d on Xvfb, tiles %dx%d, %.1f s measured\n",
                    tiles, kFps, options.window.width(), options.window.height(), tileSize.width(),
                    tileSize.height(), wall);
    const double minFps = *std::min_element(fps.begin(), fps.end());
    std::printf("painted frames per second per tile: min %.1f  median %.1f  max %.1f\n", minFps,
                percentile(fps, 0.5), *std::max_element(fps.begin(), fps.end()));
    std::printf("  by slot:");
    for (double f : fps)
        std::printf(" %.1f", f);
    std::printf("\n");
    std::printf("  by slot, decoded / skipped disposable / dropped until a key frame / passed over for a "
                "key frame (decode queue) / skipped by the pacer / longest still (ms):\n");
    qint64 reconnected = 0;
    Discards total, worst;
    for (size_t i = 0; i < measured.size(); ++i) {
        const Discards &b = discardsBefore[i], &a = discardsAfter[i];
        reconnected += a.generation != b.generation;
        const qint64 decoded = a.decode.decodedFrames - b.decode.decodedFrames;
        const qint64 skipped = a.decode.skippedDisposable - b.decode.skippedDisposable;
        const qint64 dropped = a.decode.droppedUntilKeyFrame - b.decode.droppedUntilKeyFrame;
        const qint64 superseded = a.decode.supersededByKeyFrame - b.decode.supersededByKeyFrame;
        const std::int64_t paced = a.pacerSkips - b.pacerSkips;
        total.decode.decodedFrames += decoded;
        total.decode.skippedDisposable += skipped;
        total.decode.droppedUntilKeyFrame += dropped;
        total.decode.supersededByKeyFrame += superseded;
        total.pacerSkips += paced;
        worst.decode.droppedUntilKeyFrame = std::max(worst.decode.droppedUntilKeyFrame, dropped);
        worst.decode.supersededByKeyFrame = std::max(worst.decode.supersededByKeyFrame, superseded);
        worst.pacerSkips = std::max(worst.pacerSkips, paced);
        std::printf("   %zu: %lld / %lld / %lld / %lld / %lld / %.0f\n", i, (long long)decoded,
                    (long long)skipped, (long long)dropped, (long long)superseded, (long long)paced,
                    double(longestGap[i]) / 1e6);
    }
    std::printf(
        "pictures thrown away, all tiles: decoded %lld, skipped disposable %lld, dropped until a key "
        "frame %lld (worst tile %lld), passed over for a key frame %lld (worst tile %lld), skipped by "
        "the pacer %lld (worst tile %lld)\n",
        (long long)total.decode.decodedFrames, (long long)total.decode.skippedDisposable,
        (long long)total.decode.droppedUntilKeyFrame, (long long)worst.decode.droppedUntilKeyFrame,
        (long long)total.decode.supersededByKeyFrame, (long long)worst.decode.supersededByKeyFrame,
        (long long)total.pacerSkips, (long long)worst.pacerSkips);
    if (reconnected > 0)
        std::printf("  %lld tiles reconnected in the window (their decode counts start over)\n",
                    (long long)reconnected);
    const auto worstGap = std::max_element(longestGap.begin(), longestGap.end());
    const auto stillOverSecond
        = std::count_if(longestGap.begin(), longestGap.end(), [](qint64 gap) { return gap > 1'000'000'000; });
    std::printf(
        "longest time without a new picture: worst tile %.0f ms (slot %td); tiles still for over 1 s: %td\n",
        double(*worstGap) / 1e6, worstGap - longestGap.begin(), stillOverSecond);
    std::printf("main thread busy (handling events): %.1f %% of wall time; its CPU time: %.1f %%\n",
                busy * 100, mainCpu * 100);
    const auto lateShots
        = std::count_if(lateness.begin(), lateness.end(), [](double late) { return late > 5; });
    std::printf("10 ms main-thread timer, lateness over %zu shots: worst %.2f ms  p99 %.2f ms  mean %.2f ms  "
                "(%td shots over 5 ms)\n",
                lateness.size(), worstLate, percentile(lateness, 0.99), meanLate, lateShots);
    std::printf(
        "  the worst shot waited %.2f ms for a CPU; the main thread waited for one %.1f %% of the time\n",
        worstShotWait, runQueueWait * 100);
    const auto &slow = app.slowEvents();
    std::printf("event deliveries over %.0f ms on the main thread: %zu\n", TimedApplication::kSlowEventMs,
                slow.size());
    for (size_t i = 0; i < std::min<size_t>(slow.size(), 10); ++i)
        std::printf("  %.1f ms at %.2f s: %s\n", slow[i].ms, slow[i].at, qPrintable(slow[i].what));
    std::printf("process CPU (decoding, conversion, painting, all threads): %.0f %% of one core\n",
                processCpu * 100);

    // Per painted picture: what the kernel did for it (faults: memory mapped afresh; context
    // switches: threads woken and put to sleep), and where the CPU went.
    double switches = 0;
    for (const auto &[stage, after] : stagesAfter)
        switches += after.switches - (stagesBefore.count(stage) ? stagesBefore.at(stage).switches : 0);
    std::printf(
        "per painted picture (%.0f painted): %.2f page faults (minor), %.2f major; %.2f context switches\n",
        painted, (processAfter.minorFaults - processBefore.minorFaults) / painted,
        (processAfter.majorFaults - processBefore.majorFaults) / painted, switches / painted);
    std::printf("stages (CPU %% of one core; context switches per painted picture):");
    for (const auto &[stage, after] : stagesAfter) {
        const StageSample before = stagesBefore.count(stage) ? stagesBefore.at(stage) : StageSample {};
        std::printf("  %s %.1f %% %.2f;", stage.c_str(), (after.cpu - before.cpu) / wall * 100,
                    (after.switches - before.switches) / painted);
    }
    std::printf("\n");

    bool met = minFps >= kGoalFps;
    std::string goal = "every tile >= 24 fps";
    if (!options.anchor) {
        met = met && busy < kGoalBusy;
        goal += ", main thread busy < 50 %";
    }
    if (options.anchor) {
        bool anchorsRunning = true;
        for (const auto &ffmpeg : anchors)
            anchorsRunning = anchorsRunning && ffmpeg->state() == QProcess::Running;
        const double anchor = (anchorAfter - anchorBefore) / wall;
        if (!anchorsRunning || anchor <= 0)
            return failed(QStringLiteral("the ffmpeg anchor did not run the whole window"));
        const double ratio = processCpu / anchor;
        const double goalRatio
            = tiles == 1 && options.size.height() >= 1080 ? kGoalRatioSingleLarge : kGoalRatio;
        std::printf("anchor: %d x ffmpeg -threads 1 -rtsp_transport tcp -i URL -f null -, CPU %.0f %% of one "
                    "core; application %.0f %%; ratio %.2f (goal <= %.1f)\n",
                    tiles, anchor * 100, processCpu * 100, ratio, goalRatio);
        met = met && ratio <= goalRatio;
        goal += QStringLiteral(", CPU <= %1x ffmpeg's").arg(goalRatio).toStdString();
    }
    std::printf("load average (1/5/15 min): before %s, after %s, on %ld cores\n", qPrintable(loadBefore),
                qPrintable(loadAverage()), sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("goal (%s): %s\n", goal.c_str(), met ? "met" : "MISSED");
    std::fflush(stdout);

    for (const auto &ffmpeg : anchors) {
        ffmpeg->terminate();
        ffmpeg->waitForFinished(5000);
    }
    grid.reset();
    model.reset();
    spin(std::chrono::milliseconds(200));
    server.terminate();
    server.waitForFinished(5000);
    return met ? 0 : 1;
}

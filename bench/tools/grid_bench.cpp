// The live grid under load, with the application's own widgets: sixteen cameras of the GStreamer
// RTSP test server (640x360 at 25 fps, H.264, a mix of moving and still test patterns) in the
// built-in 4x4 layout of a real application model (stores in memory: a throw-away profile),
// shown by CameraGridView in a window on an X server of its own (Xvfb). After every tile has
// shown a picture and a warm-up, it measures for a while:
//
// - painted frames per second of each tile (each new picture counted once, however often it
//   was redrawn);
// - the main thread's busy time per second: wall time spent handling events (every delivery
//   through QApplication::notify, outermost only), and its CPU time;
// - the lateness of a 10 ms main-thread timer (a precise single-shot timer armed again each
//   time it fires): worst, 99th percentile and mean, and how long the worst shot waited for a
//   CPU (a busy machine delays the thread whatever it does); the event deliveries that took
//   over 5 ms, to tell what held the main thread;
// - the whole process's CPU time and the machine's load average before and after, since the
//   figures mean little on a busy machine.
//
//   grid_bench [--seconds 10] [--warmup 3] [--window 1920x1080] [--here]
//
// Without --here it starts itself again under `xvfb-run -a` (screen 1920x1080x24), so the one
// command works with or without a display. Exit status as in Verdict.h: 0 when the goal is met
// (every tile paints at least 24 fps and the main thread is busy less than half the time), 1
// when missed, 3 when it could not measure. With DAZE_BENCH_BREAK=1 the cameras point at a closed
// port.

#include "App/AppModel.h"
#include "App/LiveSourceFactory.h"
#include "Storage/MemoryCredentialStore.h"
#include "Storage/MemoryKeyValueStore.h"
#include "Storage/PersistedState.h"
#include "Storage/SettingsStore.h"
#include "TestServer.h"
#include "UI/LiveGrid/CameraGridView.h"
#include "UI/LiveGrid/CameraTileView.h"
#include "UI/LiveGrid/VideoSurface.h"
#include "UI/LiveGrid/ZoomableVideo.h"
#include "Verdict.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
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
#include <numeric>
#include <string>
#include <vector>

#include <unistd.h>

using namespace daze;
using daze::bench::loadAverage;
using daze::bench::runUnderXvfb;
using daze::bench::waitUntil;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kTiles = 16;
constexpr int kFps = 25;
constexpr double kGoalFps = 24;
constexpr double kGoalBusy = 0.5;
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

double threadCpuSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double processCpuSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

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
    bool here = false;
};

Options parse(int argc, char **argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const QString key = QString::fromLocal8Bit(argv[i]);
        const QString value = i + 1 < argc ? QString::fromLocal8Bit(argv[i + 1]) : QString();
        if (key == u"--here") {
            options.here = true;
        } else if (key == u"--seconds") {
            options.seconds = std::max(1, value.toInt());
            ++i;
        } else if (key == u"--warmup") {
            options.warmup = std::max(0, value.toInt());
            ++i;
        } else if (key == u"--window") {
            const QStringList parts = value.split(QLatin1Char('x'));
            if (parts.size() == 2)
                options.window = QSize(parts[0].toInt(), parts[1].toInt());
            ++i;
        } else {
            bench::usage("grid_bench [--seconds N] [--warmup N] [--window WxH] [--here]");
        }
    }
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

    // The server: one mount per camera, each its own encoder and picture.
    QStringList mounts;
    for (int i = 0; i < kTiles; ++i)
        mounts << QStringLiteral("cam%1=%2,640x360")
                      .arg(i)
                      .arg(QLatin1String(kPatterns[i % std::size(kPatterns)]));
    QProcess server;
    const quint16 port = bench::startTestServer(server, kFps, mounts, QStringLiteral("none"));
    if (!port) {
        bench::verdict().fail("live grid", "the RTSP test server did not start");
        return bench::verdict().exitCode();
    }

    // Sixteen cameras in the sixteen slots of the 4x4 layout; every tile on the sub-stream
    // path, which is the same mount here.
    PersistedState state;
    const LayoutSelection sixteen = LayoutSelection::standard(GridLayout::sixteen);
    state.layout = sixteen;
    LayoutAssignments assignments { sixteen, {}, {} };
    for (int i = 0; i < kTiles; ++i) {
        CameraConfig camera;
        camera.id = QUuid::createUuid();
        camera.name = QStringLiteral("Camera %1").arg(i + 1);
        camera.host = QStringLiteral("127.0.0.1");
        camera.port = bench::portOrClosed(port);
        camera.transport = DirectRTSP { QStringLiteral("cam%1").arg(i), QStringLiteral("cam%1").arg(i) };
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
        for (int slot = 0; slot < kTiles; ++slot) {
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
        bench::verdict().fail("live grid",
                              "only " + std::to_string(showing) + " of " + std::to_string(kTiles)
                                  + " tiles showed a picture within 60 s");
        return bench::verdict().exitCode();
    }
    spin(std::chrono::seconds(options.warmup));

    // The measured window.
    const std::vector<VideoSurface *> measured = surfaces();
    std::vector<quint64> paintedBefore;
    for (VideoSurface *s : measured)
        paintedBefore.push_back(s->paintedFrames());
    std::vector<double> lateness;
    QElapsedTimer clock;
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

    clock.start();
    const double mainCpuBefore = threadCpuSeconds();
    const double processCpuBefore = processCpuSeconds();
    const double runQueueWaitBefore = runQueueWaitMs();
    app.startCounting();
    armedAt = clock.nsecsElapsed();
    waitAtArm = runQueueWaitMs();
    timer.start(kTimerInterval);
    spin(std::chrono::seconds(options.seconds));
    timer.stop();
    const double wall = double(clock.nsecsElapsed()) / 1e9;
    const double busy = app.busySeconds() / wall;
    const double runQueueWait = (runQueueWaitMs() - runQueueWaitBefore) / 1000 / wall;
    const double mainCpu = (threadCpuSeconds() - mainCpuBefore) / wall;
    const double processCpu = (processCpuSeconds() - processCpuBefore) / wall;

    std::vector<double> fps;
    for (size_t i = 0; i < measured.size(); ++i)
        fps.push_back(double(measured[i]->paintedFrames() - paintedBefore[i]) / wall);
    const QSize tileSize = grid->tile(0)->size();
    const double worstLate = lateness.empty() ? 0 : *std::max_element(lateness.begin(), lateness.end());
    const double meanLate = lateness.empty()
        ? 0
        : std::accumulate(lateness.begin(), lateness.end(), 0.0) / double(lateness.size());

    std::printf("live grid: %d tiles of 640x360 at %d fps (H.264 from the GStreamer RTSP test server), "
                "4x4 layout, window %dx%d on Xvfb, tiles %dx%d, %.1f s measured\n",
                kTiles, kFps, options.window.width(), options.window.height(), tileSize.width(),
                tileSize.height(), wall);
    std::printf("painted frames per second per tile: min %.1f  median %.1f  max %.1f\n",
                *std::min_element(fps.begin(), fps.end()), percentile(fps, 0.5),
                *std::max_element(fps.begin(), fps.end()));
    std::printf("  by slot:");
    for (double f : fps)
        std::printf(" %.1f", f);
    std::printf("\n");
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
    std::printf("load average (1/5/15 min): before %s, after %s, on %ld cores\n", qPrintable(loadBefore),
                qPrintable(loadAverage()), sysconf(_SC_NPROCESSORS_ONLN));
    const bool met = *std::min_element(fps.begin(), fps.end()) >= kGoalFps && busy < kGoalBusy;
    std::printf("goal (every tile >= %.0f fps, main thread busy < %.0f %%): %s\n", kGoalFps, kGoalBusy * 100,
                met ? "met" : "MISSED");
    std::fflush(stdout);

    grid.reset();
    model.reset();
    spin(std::chrono::milliseconds(200));
    server.terminate();
    server.waitForFinished(5000);
    if (!met)
        bench::verdict().miss("goal", "a tile under 24 fps or the main thread busy half the time");
    return bench::verdict().exitCode();
}

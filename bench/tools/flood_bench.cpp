// A hostile recorder beside a working live grid: the Lumora NVR simulator (tests/peers/lumora_nvr.py)
// floods its detection stream (5,000 new detections a second for 10 s, by default) while two
// cameras of the GStreamer RTSP test server play in the application's own grid on an X server of
// its own, with the application model, its detection monitor and the desktop notification
// poster, against the recording notification server (tests/peers/notification_server.py) on the
// session bus. Four floods, one after the other: detections that never end and detections that
// end at once, of a kind that notifies (person) and of one that does not (motion). For each:
//
// - the main thread's longest stall: the worst lateness of a 5 ms main-thread timer (goal at
//   most 50 ms), and the painted frames per second of the two tiles while the flood lasts;
// - resident memory growth from before the flood to its end and after the stream drained
//   (goal at most 20 MB);
// - notifications posted (Notify calls the notification server answered) and log lines written
//   (every category; the most frequent shown);
// - how long until the client had taken every detection (the simulator's record).
//
// Run it under scripts/with-services.sh (a private session bus for the notification server):
//
//   scripts/with-services.sh build/release/bench/flood_bench [--rate 5000] [--seconds 10]
//                                                           [--cases person,person-ends,motion,motion-ends]
//
// Without --here it starts itself again under `xvfb-run -a`. Exit status 0 when every goal is
// met, 2 when one is missed.

#include "App/AppModel.h"
#include "App/LiveSourceFactory.h"
#include "App/SystemDetectionNotifier.h"
#include "Base/MemoryLog.h"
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
#include <QHash>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <unistd.h>

using namespace daze;
using daze::bench::loadAverage;
using daze::bench::runUnderXvfb;
using daze::bench::waitUntil;

namespace {

constexpr double kGoalStallMs = 50;
constexpr double kGoalGrowthMiB = 20;
constexpr auto kTimerInterval = std::chrono::milliseconds(5);
const QUuid kLumoraCamera = QUuid::fromString(QStringLiteral("{11111111-2222-3333-4444-555555555555}"));

// Every log line of the process, counted; the lines themselves are not written (they would
// cost the main thread time of their own).
struct LogCount
{
    std::mutex lock;
    qint64 lines = 0;
    QHash<QString, qint64> byStart;

    static LogCount &instance()
    {
        static LogCount count;
        return count;
    }
    static void handle(QtMsgType, const QMessageLogContext &context, const QString &message)
    {
        LogCount &count = instance();
        std::lock_guard guard(count.lock);
        ++count.lines;
        // Grouped by category and the first words, numbers and addresses aside.
        QString start = QString::fromLatin1(context.category ? context.category : "default")
            + QStringLiteral(": ") + message.left(60);
        for (QChar &c : start) {
            if (c.isDigit())
                c = u'#';
        }
        ++count.byStart[start];
    }
    std::pair<qint64, QHash<QString, qint64>> take()
    {
        std::lock_guard guard(lock);
        auto taken = std::make_pair(lines, byStart);
        lines = 0;
        byStart.clear();
        return taken;
    }
};

// A peer whose stdout lines are collected as they come.
struct Peer
{
    QProcess process;
    QByteArray pending;
    QList<QByteArray> lines;

    bool start(const QString &program, const QStringList &args)
    {
        process.setProgram(program);
        process.setArguments(args);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [this] {
            pending += process.readAllStandardOutput();
            qsizetype end;
            while ((end = pending.indexOf('\n')) >= 0) {
                lines.append(pending.left(end));
                pending.remove(0, end + 1);
            }
        });
        process.start();
        return process.waitForStarted();
    }
    ~Peer()
    {
        process.kill();
        process.waitForFinished(5000);
    }
    qsizetype count(const QByteArray &prefix) const
    {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const QByteArray &l) { return l.startsWith(prefix); });
    }
    QByteArray first(const QByteArray &prefix) const
    {
        for (const QByteArray &line : lines) {
            if (line.startsWith(prefix))
                return line;
        }
        return {};
    }
};

QByteArray field(const QByteArray &line, const QByteArray &key)
{
    for (const QByteArray &part : line.split(' ')) {
        if (part.startsWith(key + '='))
            return part.mid(key.size() + 1);
    }
    return {};
}

double residentMiB()
{
    return double(MemoryLog::residentBytes().value_or(0)) / (1024.0 * 1024.0);
}

struct Options
{
    double rate = 5000;
    double seconds = 10;
    QStringList cases { "person", "person-ends", "motion", "motion-ends" };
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
        } else if (key == u"--rate") {
            options.rate = std::max(1.0, value.toDouble());
            ++i;
        } else if (key == u"--seconds") {
            options.seconds = std::max(0.1, value.toDouble());
            ++i;
        } else if (key == u"--cases") {
            options.cases = value.split(u',', Qt::SkipEmptyParts);
            ++i;
        } else {
            bench::usage("flood_bench [--rate N] [--seconds S] [--cases person,person-ends,"
                         "motion,motion-ends] [--here]");
        }
    }
    return options;
}

} // namespace

int main(int argc, char **argv)
{
    const Options options = parse(argc, argv);
    if (!options.here)
        runUnderXvfb(argc, argv, "1280x800x24");
    if (!qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS")) {
        bench::verdict().fail("flood", "no session bus: run it under scripts/with-services.sh");
        return bench::verdict().exitCode();
    }

    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("com.lumora.daze.bench"));
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    qInstallMessageHandler(&LogCount::handle);
    const QString loadBefore = loadAverage();

    QProcess rtsp;
    const quint16 rtspPort = bench::startTestServer(
        rtsp, 25, { QStringLiteral("cam0=ball,640x360"), QStringLiteral("cam1=snow,640x360") },
        QStringLiteral("none"));
    Peer lumora;
    lumora.start(QStringLiteral("/usr/bin/python3"),
                 { QStringLiteral(DAZE_SOURCE_DIR "/tests/peers/lumora_nvr.py"), QStringLiteral("--live") });
    Peer notifications;
    notifications.start(QStringLiteral("/usr/bin/python3"),
                        { QStringLiteral(DAZE_SOURCE_DIR "/tests/peers/notification_server.py") });
    if (!rtspPort
        || !waitUntil([&] { return lumora.count("READY") && notifications.count("READY"); },
                      std::chrono::seconds(30))) {
        bench::verdict().fail("flood", "a peer did not start");
        return bench::verdict().exitCode();
    }
    const QByteArray ready = lumora.first("READY");

    // Two RTSP cameras and the Lumora camera in the four-tile layout.
    PersistedState state;
    state.layout = LayoutSelection::four();
    LayoutAssignments assignments { LayoutSelection::four(), {}, {} };
    for (int i = 0; i < 2; ++i) {
        CameraConfig camera;
        camera.id = QUuid::createUuid();
        camera.name = QStringLiteral("Camera %1").arg(i + 1);
        camera.host = QStringLiteral("127.0.0.1");
        camera.port = rtspPort;
        camera.transport = DirectRTSP { QStringLiteral("cam%1").arg(i), QStringLiteral("cam%1").arg(i) };
        state.cameras.append(camera);
        assignments.slots.insert(i, camera.id);
    }
    CameraConfig porch;
    porch.id = kLumoraCamera;
    porch.name = QStringLiteral("Porch");
    porch.host = QStringLiteral("127.0.0.1");
    porch.port = 8322;
    porch.transport = LumoraNVRChannel { QStringLiteral("cam1"),
                                         bench::portOrClosed(quint16(field(ready, "port").toUInt())),
                                         QString::fromLatin1(field(ready, "fingerprint")), false };
    state.cameras.append(porch);
    assignments.slots.insert(2, porch.id);
    state.layoutAssignments = { assignments };
    auto settings = std::make_shared<MemoryKeyValueStore>();
    settings->set(encodePersistedState(state), SettingsStore::stateKey());
    auto credentials = std::make_shared<MemoryCredentialStore>();
    (void)credentials->setPassword(QStringLiteral("device-token"), kLumoraCamera);
    AppModelServices services;
    services.sourceFactory = LiveSourceFactory::standard();
    services.detectionDefaults = std::make_shared<MemoryKeyValueStore>();
    auto model = std::make_unique<AppModel>(credentials, std::make_shared<SettingsStore>(settings), false,
                                            std::move(services));
    DetectionMonitor &monitor = model->detections();
    monitor.setNotifier(std::make_shared<SystemDetectionNotifier>(&monitor));

    auto grid = std::make_unique<CameraGridView>(LiveGridParts::of(*model));
    grid->setGeometry(QRect(0, 0, 1280, 720));
    grid->show();
    monitor.follow(model->cameraList().cameras(), model->credentialStore());

    const auto surface = [&](int slot) -> VideoSurface * {
        CameraTileView *tile = grid->tile(slot);
        return tile && tile->video() ? tile->video()->surface() : nullptr;
    };
    if (!waitUntil(
            [&] {
                return surface(0) && surface(1) && surface(0)->paintedFrames() > 0
                    && surface(1)->paintedFrames() > 0 && lumora.count("LIVE OPEN") > 0;
            },
            std::chrono::seconds(60))) {
        bench::verdict().fail("flood", "the tiles or the detection stream did not start within 60 s");
        return bench::verdict().exitCode();
    }
    bench::spinFor(std::chrono::seconds(3));
    LogCount::instance().take();

    std::printf("flood: %.0f detections/s for %.1f s from a Lumora NVR simulator, beside two live tiles "
                "(640x360 at 25 fps) in the grid on Xvfb\n",
                options.rate, options.seconds);
    bool allMet = true;
    for (const QString &name : options.cases) {
        const bool ends = name.endsWith(QLatin1String("-ends"));
        const QString kind = name.section(u'-', 0, 0);

        // The main thread's timer: the worst lateness is its longest stall.
        QElapsedTimer clock;
        QTimer timer;
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        qint64 armedAt = 0;
        double worstLate = 0;
        QObject::connect(&timer, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            worstLate = std::max(worstLate, double(now - armedAt) / 1e6 - double(kTimerInterval.count()));
            armedAt = clock.nsecsElapsed();
            timer.start(kTimerInterval);
        });

        const double before = residentMiB();
        double peak = before;
        const qsizetype notifiesBefore = notifications.count("{\"call\": \"Notify\"");
        const qsizetype writtenBefore = lumora.count("FLOOD WRITTEN");
        const quint64 painted0 = surface(0)->paintedFrames();
        const quint64 painted1 = surface(1)->paintedFrames();
        LogCount::instance().take();

        clock.start();
        armedAt = clock.nsecsElapsed();
        timer.start(kTimerInterval);
        lumora.process.write(
            QStringLiteral(R"({"flood": {"rate": %1, "seconds": %2, "ends": %3, "kind": "%4", )"
                           R"("camera": "cam1"}})")
                .arg(options.rate)
                .arg(options.seconds)
                .arg(ends ? QStringLiteral("true") : QStringLiteral("false"), kind)
                .toUtf8()
            + '\n');
        QTimer sampler;
        QObject::connect(&sampler, &QTimer::timeout, [&] { peak = std::max(peak, residentMiB()); });
        sampler.start(100);
        const bool taken = waitUntil([&] { return lumora.count("FLOOD WRITTEN") > writtenBefore; },
                                     std::chrono::milliseconds(qint64(options.seconds * 1000) + 120'000));
        const double takenAfter = double(clock.elapsed()) / 1000;
        const double wall = takenAfter;
        const double fps0 = double(surface(0)->paintedFrames() - painted0) / wall;
        const double fps1 = double(surface(1)->paintedFrames() - painted1) / wall;
        const double atEnd = residentMiB();
        // Settling: merged notifications come out, the stream's buffers empty.
        bench::spinFor(std::chrono::seconds(3));
        timer.stop();
        sampler.stop();
        const double after = residentMiB();
        const auto [lines, byStart] = LogCount::instance().take();
        const qsizetype posted = notifications.count("{\"call\": \"Notify\"") - notifiesBefore;

        const double growth = std::max(peak, after) - before;
        const bool met = taken && worstLate <= kGoalStallMs && growth <= kGoalGrowthMiB;
        allMet = allMet && met;
        std::printf("\n%s (%s, %s):\n", qPrintable(name), qPrintable(kind),
                    ends ? "each ended at once" : "never ended");
        std::printf("  all detections taken after %.1f s%s\n", takenAfter, taken ? "" : " (NOT all taken)");
        std::printf(
            "  main thread: longest stall %.1f ms (goal <= %.0f ms); tiles painted %.1f and %.1f fps\n",
            worstLate, kGoalStallMs, fps0, fps1);
        std::printf("  resident memory: %.1f MiB before, peak %+.1f, at the end %+.1f, 3 s later %+.1f MiB "
                    "(goal growth <= %.0f MiB)\n",
                    before, peak - before, atEnd - before, after - before, kGoalGrowthMiB);
        std::printf("  notifications posted: %lld; open detections now: %lld\n", qlonglong(posted),
                    qlonglong(monitor.openCount()));
        std::printf("  log lines: %lld\n", qlonglong(lines));
        QList<std::pair<qint64, QString>> frequent;
        for (auto it = byStart.cbegin(); it != byStart.cend(); ++it)
            frequent.append({ it.value(), it.key() });
        std::sort(frequent.begin(), frequent.end(), std::greater<>());
        for (qsizetype i = 0; i < std::min<qsizetype>(frequent.size(), 5); ++i)
            std::printf("    %6lld  %s\n", qlonglong(frequent[i].first), qPrintable(frequent[i].second));
        std::printf("  goals: %s\n", met ? "met" : "MISSED");
        // The case's rows in the table are headed "<name> (<kind>, <how>)".
        const std::string head = name.toStdString() + " (" + kind.toStdString() + ", "
            + (ends ? "each ended at once" : "never ended") + ")";
        if (!taken)
            bench::verdict().miss(head, "not all taken: the client stopped reading the flood");
        if (worstLate > kGoalStallMs)
            bench::verdict().miss(head + ": main thread's longest stall", "over the goal");
        if (growth > kGoalGrowthMiB)
            bench::verdict().miss(head + ": memory growth", "over the goal");
    }
    std::printf("\nload average (1/5/15 min): before %s, after %s, on %ld cores\n", qPrintable(loadBefore),
                qPrintable(loadAverage()), sysconf(_SC_NPROCESSORS_ONLN));

    grid.reset();
    model.reset();
    bench::spinFor(std::chrono::milliseconds(200));
    rtsp.terminate();
    rtsp.waitForFinished(5000);
    (void)allMet;
    return bench::verdict().exitCode();
}

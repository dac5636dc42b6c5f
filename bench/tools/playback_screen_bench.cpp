// The recordings screen as a user drives it: the application's own playback screen (its real
// recorder backends) in a window on an X server of its own with openbox, four channels of one
// recorder simulator playing what a camera records (1920x1080, 25 fps, a key frame every 2 s,
// the second of the day burned in as 20 blocks of 16 pixels along the top rows). One recorder
// kind per run:
//
//   foscam   tests/peers/foscam_nvr.py, pb-1080p, channels 0-3
//   lumora   tests/peers/lumora_nvr.py --playback-picture 1080p25, cameras cam3, yard/2, odd, cam3
//   reolink  tests/peers/reolink_http_peer.py and reolink_baichuan_peer.py --picture 1080p25 over
//            one catalogue, channels 0-3, a file each over the whole stretch
//
//   click    real clicks through the X server (xdotool) on the shown timeline, at known seconds
//            spread over the recording: the time from the press (its X server time stamp) to a
//            painted picture showing the clicked second (within one GOP after it) in all four
//            tiles, p50 and p95 (goal 500 ms), and the longest main-thread stall while the seeks
//            ran (a 10 ms timer's lateness, goal 16 ms). For the Lumora NVR the anchor is
//            `ffmpeg -analyzeduration 0 -probesize 32` on the same `?start=` RTSPS address, timed
//            from its first connection attempt to its first decoded picture (goal 1.2x anchor +
//            250 ms).
//   fast     at 32x: the main thread's CPU per wall second (goal 10 % of a core), its longest
//            stall (goal 16 ms), and the pictures painted per second in each tile.
//   step     at 1, 2, 4, 8, 16 and 32x over the same stretch, each for --seconds of wall time or
//            long enough to play --recording seconds of the recording: the worst distance between
//            the four tiles' burned-in seconds and between the playhead and them (goal one GOP,
//            2 s), sampled every 50 ms, the pictures painted per second in each tile, and the
//            process's CPU beside the anchor's over the same window: four `ffmpeg -threads 1
//            -readrate RATE` at once, each decoding the simulator's own chunks of those pictures
//            from a file (looped after a minute), with `-skip_frame nokey` from 16x, where the
//            engines decode key frames only (PlaybackChannelSources::keyFramesOnlyAt: 400
//            pictures a second per tile is beyond one decoding thread at 1080p). No goal for the
//            ratio; the anchor has no transport (ffmpeg speaks neither the Foscam nor the
//            Baichuan protocol, and cannot ask the Lumora RTSPS server for a speed).
//
//   busy     (Lumora NVR) a busy day: 10,000 events on each camera by now (the simulator's
//            --events-every), the event strip shown; the longest main-thread stall (goal 16 ms)
//            while an event arrives (today's lists fetched again), a camera is switched off and
//            on, the shown kinds change, the strip is scrolled by 40 wheel steps through the X
//            server and the timeline is dragged across by the mouse, layout and painting
//            included.
//
//   playback_screen_bench --kind foscam|lumora|reolink [--clicks 10] [--seconds 10] [--recording 0]
//   [--only click,fast,step,busy]
//
// Run it under scripts/with-services.sh (the recorders' key pairs go to the keyring; without one
// the screen waits on it). Without --here it starts itself again under `xvfb-run -a`. Exit status as in
// Verdict.h: a click that showed no picture of its second within 20 s fails its case (no figure). With
// DAZE_BENCH_BREAK=1 the screen connects to a closed port.

#include "../LumoraPeer.h"
#include "App/Playback/PlaybackBackends.h"
#include "App/PlaybackModel.h"
#include "FfmpegFirstPicture.h"
#include "Net/TrustStore.h"
#include "Net/URLSessionFetcher.h"
#include "ProcessCpu.h"
#include "Storage/MemoryCredentialStore.h"
#include "Storage/MemoryKeyValueStore.h"
#include "Streaming/PlaybackEngine.h"
#include "TestServer.h"
#include "UI/LiveGrid/VideoSurface.h"
#include "UI/LiveGrid/ZoomableVideo.h"
#include "UI/Playback/PlaybackEventList.h"
#include "UI/Playback/PlaybackTile.h"
#include "UI/Playback/PlaybackTimelineCanvas.h"
#include "UI/Playback/PlaybackTimelineView.h"
#include "UI/Playback/PlaybackView.h"
#include "Verdict.h"
#include "support/PeerProcess.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMainWindow>
#include <QMouseEvent>
#include <QProcess>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolBar>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace daze;
using namespace std::chrono_literals;
using daze::bench::cpuOf;
using daze::bench::ffmpegFirstPicture;
using daze::bench::processCpuSeconds;
using daze::bench::spinFor;
using daze::bench::threadCpuSeconds;
using daze::bench::waitUntil;

namespace {

constexpr double kGoalClickMs = 500;
constexpr double kGoalStallMs = 16;
constexpr double kGoalMainCpuPercent = 10;
constexpr int kGopSeconds = 2;
constexpr int kChunkSeconds = 10; // both simulators make their 1080p pictures in chunks this long
constexpr int kFastRate = 32;
constexpr int kAnchorClipSeconds = 60; // the anchor loops the first minute of what the channels play
constexpr int kBusyDayEvents = 10'000; // a camera's events on a busy day

double monotonicMs()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size() - 1) + 0.5))];
}

// The second of the day a shown image carries: the blocks are read where the image shows them.
std::optional<int> secondShown(const VideoSurface::Shown &shown)
{
    if (shown.image.isNull() || shown.picture.width() < 320 || shown.crop.isEmpty())
        return std::nullopt;
    const double sx = double(shown.image.width()) / shown.crop.width();
    const double sy = double(shown.image.height()) / shown.crop.height();
    const int y = int((8 - shown.crop.y()) * sy);
    if (y < 0 || y >= shown.image.height())
        return std::nullopt;
    int second = 0;
    for (int bit = 0; bit < 20; ++bit) {
        const int x = int((bit * 16 + 8 - shown.crop.x()) * sx);
        if (x < 0 || x >= shown.image.width())
            return std::nullopt;
        if (qGray(shown.image.pixel(x, y)) > 128)
            second |= 1 << bit;
    }
    return second;
}

// The worst lateness of a 10 ms main-thread timer since the last reset.
class StallWatch
{
public:
    StallWatch()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const double now = monotonicMs();
            m_worst = std::max(m_worst, now - m_last - 10);
            m_last = now;
        });
        m_last = monotonicMs();
        m_timer.start();
    }
    void reset()
    {
        m_worst = 0;
        m_last = monotonicMs();
    }
    double worst() const { return m_worst; }

private:
    QTimer m_timer;
    double m_last = 0;
    double m_worst = 0;
};

// The X server time stamp of the last press on the timeline, in the monotonic clock's
// milliseconds (Xvfb stamps events with it, cut to 32 bits).
class PressStamp : public QObject
{
public:
    std::optional<double> pressedAt;

protected:
    bool eventFilter(QObject *object, QEvent *event) override
    {
        if (event->type() == QEvent::MouseButtonPress) {
            const double now = monotonicMs();
            const auto stamp = static_cast<QMouseEvent *>(event)->timestamp();
            // The stamp's 32 bits placed beside the monotonic clock; one from another clock
            // (more than a second off) is not believed, and the arrival stands for it.
            const double full = now - double((quint32(quint64(now)) - quint32(stamp)));
            pressedAt = now - full >= 0 && now - full < 1000 ? full : now;
        }
        return QObject::eventFilter(object, event);
    }
};

struct Recorder
{
    test::PeerProcess foscam;
    bench::LumoraSimulator lumora;
    quint16 lumoraRtsps = 0;
    test::PeerProcess reolinkHTTP;
    test::PeerProcess reolinkMedia;
    QTemporaryDir scratch;
    std::unique_ptr<TrustStore> trust;
    std::unique_ptr<URLSessionFetcher> fetcher;
    PlaybackModel::Services services;
    QList<CameraConfig> cameras;
    std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();

    void stop()
    {
        foscam.stop();
        lumora.process.stop();
        reolinkHTTP.stop();
        reolinkMedia.stop();
    }
};

// The Foscam NVR simulator with every day recorded and the 1080p pictures of each stretch the
// run plays made beforehand.
bool startFoscam(Recorder &recorder, const std::vector<std::pair<quint32, int>> &stretches)
{
    const auto ready = recorder.foscam.start(
        test::systemPython(),
        { test::peerScript(QStringLiteral("foscam_nvr.py")), QStringLiteral("--fault"),
          QStringLiteral("rec-day-mask:4294967295"), QStringLiteral("--fault"),
          QStringLiteral("search-whole-range"), QStringLiteral("--fault"), QStringLiteral("pb-1080p@PBACK") },
        QStringLiteral("READY"), 120s);
    if (!ready)
        return false;
    const quint16 port = quint16(test::PeerProcess::field(*ready, QStringLiteral("port")).toUInt());
    for (const auto &[start, seconds] : stretches) {
        recorder.foscam.process().write(QStringLiteral("pbwarm %1 %2\n").arg(start).arg(seconds).toUtf8());
        if (!recorder.foscam.waitForLine(QStringLiteral("PBWARM done"), 600s))
            return false;
    }
    QObject::connect(&recorder.foscam.process(), &QProcess::readyReadStandardOutput,
                     &recorder.foscam.process(),
                     [&recorder] { recorder.foscam.process().readAllStandardOutput(); });
    for (int i = 0; i < 4; ++i) {
        CameraConfig camera;
        camera.id = QUuid::createUuid();
        camera.name = QStringLiteral("NVR ch %1").arg(i);
        camera.host = QStringLiteral("127.0.0.1");
        camera.port = bench::portOrClosed(port);
        camera.username = QStringLiteral("admin");
        camera.transport = NVRChannelIndex { i };
        (void)recorder.store->setPassword(QStringLiteral("secret"), camera.id);
        recorder.cameras.append(camera);
    }
    return true;
}

// The Lumora NVR simulator recording from `from` for `length` seconds, all of it made beforehand.
bool startLumora(Recorder &recorder, quint32 from, int length, std::optional<double> eventsEvery)
{
    test::PeerProcess &peer = recorder.lumora.process;
    QStringList arguments { test::peerScript(QStringLiteral("lumora_nvr.py")),
                            QStringLiteral("--playback"),
                            QStringLiteral("--playback-from"),
                            QString::number(from),
                            QStringLiteral("--playback-length"),
                            QString::number(length),
                            QStringLiteral("--playback-picture"),
                            QStringLiteral("1080p25"),
                            QStringLiteral("--playback-warm"),
                            QString::number(length) };
    if (eventsEvery)
        arguments << QStringLiteral("--events-every") << QString::number(*eventsEvery, 'f', 3);
    const auto ready = peer.start(test::systemPython(), arguments, QStringLiteral("READY"), 600s);
    if (!ready)
        return false;
    recorder.lumora.port = quint16(test::PeerProcess::field(*ready, QStringLiteral("port")).toUInt());
    recorder.lumora.fingerprint = test::PeerProcess::field(*ready, QStringLiteral("fingerprint"));
    const auto playback = peer.waitForLine(QStringLiteral("PLAYBACK"), 900s);
    if (!playback)
        return false;
    recorder.lumoraRtsps = quint16(test::PeerProcess::field(*playback, QStringLiteral("port")).toUInt());
    QObject::connect(&peer.process(), &QProcess::readyReadStandardOutput, &peer.process(),
                     [&peer] { peer.process().readAllStandardOutput(); });
    const QStringList ids { QStringLiteral("cam3"), QStringLiteral("yard/2"), QStringLiteral("odd"),
                            QStringLiteral("cam3") };
    for (const QString &id : ids) {
        CameraConfig camera;
        camera.id = QUuid::createUuid();
        camera.name = QStringLiteral("Lumora ") + id;
        camera.username = QStringLiteral("admin");
        camera.host = QStringLiteral("127.0.0.1");
        camera.port = recorder.lumoraRtsps;
        camera.useTLS = true;
        LumoraNVRChannel channel;
        channel.cameraID = id;
        channel.httpsPort = bench::portOrClosed(recorder.lumora.port);
        channel.fingerprint = recorder.lumora.fingerprint;
        camera.transport = channel;
        (void)recorder.store->setPassword(QStringLiteral("device-token"), camera.id);
        recorder.cameras.append(camera);
    }
    return true;
}

QJsonArray wallTime(quint32 unix)
{
    const QDateTime at = QDateTime::fromSecsSinceEpoch(unix, Qt::UTC);
    return { at.date().year(), at.date().month(),  at.date().day(),
             at.time().hour(), at.time().minute(), at.time().second() };
}

// The Reolink NVR's two simulators (its HTTP API and its Baichuan media port) over one
// catalogue in UTC: channels 0-3, each a file from `from` for `length` seconds, all of it made
// beforehand.
bool startReolink(Recorder &recorder, quint32 from, int length)
{
    const QString path = recorder.scratch.filePath(QStringLiteral("catalogue.json"));
    const auto write = [&](quint16 mediaPort) {
        QJsonObject channels, files;
        for (int i = 0; i < 4; ++i) {
            channels.insert(
                QString::number(i),
                QJsonObject { { QStringLiteral("uid"), QStringLiteral("9527000%1ABCDEFGH").arg(i) },
                              { QStringLiteral("mediaPort"), mediaPort } });
            files.insert(
                QString::number(i),
                QJsonArray { QJsonObject { { QStringLiteral("start"), wallTime(from) },
                                           { QStringLiteral("end"), wallTime(from + quint32(length)) } } });
        }
        QFile out(path);
        return out.open(QIODevice::WriteOnly)
            && out.write(QJsonDocument(QJsonObject { { QStringLiteral("zone"), 0 },
                                                     { QStringLiteral("channels"), channels },
                                                     { QStringLiteral("files"), files } })
                             .toJson())
            > 0;
    };
    if (!write(0))
        return false;
    const auto media = recorder.reolinkMedia.start(
        test::systemPython(),
        { test::peerScript(QStringLiteral("reolink_baichuan_peer.py")), QStringLiteral("--catalogue"), path,
          QStringLiteral("--picture"), QStringLiteral("1080p25"), QStringLiteral("--warm"),
          QStringLiteral("%1:%2").arg(from).arg(length) },
        QStringLiteral("READY"), 900s);
    if (!media)
        return false;
    const quint16 mediaPort = quint16(test::PeerProcess::field(*media, QStringLiteral("port")).toUInt());
    if (!write(mediaPort))
        return false;
    const auto http = recorder.reolinkHTTP.start(test::systemPython(),
                                                 { test::peerScript(QStringLiteral("reolink_http_peer.py")),
                                                   QStringLiteral("--port"), QStringLiteral("0"),
                                                   QStringLiteral("--catalogue"), path },
                                                 QStringLiteral("READY"), 60s);
    if (!http)
        return false;
    const quint16 httpPort = quint16(test::PeerProcess::field(*http, QStringLiteral("port")).toUInt());
    for (test::PeerProcess *peer : { &recorder.reolinkMedia, &recorder.reolinkHTTP })
        QObject::connect(&peer->process(), &QProcess::readyReadStandardOutput, &peer->process(),
                         [peer] { peer->process().readAllStandardOutput(); });
    recorder.trust = std::make_unique<TrustStore>(recorder.scratch.filePath(QStringLiteral("trust.conf")));
    recorder.fetcher = std::make_unique<URLSessionFetcher>(*recorder.trust);
    PlaybackBackendDependencies dependencies;
    dependencies.fetcher = recorder.fetcher.get();
    dependencies.reolink.ports.reolinkHTTPS = bench::closedPort();
    dependencies.reolink.ports.reolinkHTTP = bench::portOrClosed(httpPort);
    dependencies.reolink.trust = recorder.trust.get();
    recorder.services.makeBackend = playbackBackendFactory(dependencies);
    for (int i = 0; i < 4; ++i) {
        ReolinkNVRChannel channel;
        channel.channel = i;
        channel.uid = QStringLiteral("9527000%1ABCDEFGH").arg(i);
        channel.mediaPort = mediaPort;
        CameraConfig camera;
        camera.id = QUuid::createUuid();
        camera.name = QStringLiteral("Channel %1").arg(i);
        camera.host = QStringLiteral("127.0.0.1");
        camera.port = 554;
        camera.username = QStringLiteral("admin");
        camera.transport = channel;
        (void)recorder.store->setPassword(QStringLiteral("secret"), camera.id);
        recorder.cameras.append(camera);
    }
    return true;
}

struct Screen
{
    PlaybackView *view = nullptr;
    QMainWindow window;
    std::vector<VideoSurface *> surfaces;

    PlaybackModel &model() { return view->model(); }
    PlaybackTimelineCanvas &canvas() { return view->timeline()->canvas(); }
};

// The recordings screen of the recorder's four cameras, playing; an error text when it did not
// come up.
std::optional<std::string> openScreen(Screen &screen, Recorder &recorder)
{
    screen.view = new PlaybackView(
        std::make_unique<PlaybackModel>(recorder.cameras, recorder.store, recorder.services), nullptr,
        std::make_shared<MemoryKeyValueStore>());
    screen.window.setWindowTitle(QStringLiteral("Recordings"));
    QToolBar *toolbar = screen.window.addToolBar(QStringLiteral("Toolbar"));
    toolbar->setMovable(false);
    toolbar->addWidget(screen.view->toolbarItem());
    screen.window.setCentralWidget(screen.view);
    screen.window.setGeometry(40, 40, 1600, 960);
    screen.window.show();
    PlaybackModel &model = screen.model();
    if (!waitUntil([&] { return (model.isActive() && model.dayStart()) || model.loadError(); }, 60s))
        return "the recorder did not answer within 60 s";
    if (model.loadError())
        return model.loadError()->description().toStdString();
    for (const CameraConfig &camera : recorder.cameras)
        model.toggleCamera(camera.id);
    if (!model.isPlaying())
        model.playPause();
    const bool painted = waitUntil(
        [&] {
            const QList<PlaybackTile *> tiles = screen.view->visibleTiles();
            return tiles.size() == 4 && std::all_of(tiles.begin(), tiles.end(), [](PlaybackTile *tile) {
                       return tile->video()->surface()->paintedFrames() > 3;
                   });
        },
        120s);
    if (!painted)
        return "not every tile painted a picture within 120 s";
    for (PlaybackTile *tile : screen.view->visibleTiles())
        screen.surfaces.push_back(tile->video()->surface());
    return std::nullopt;
}

// Clicks on the timeline at each target second; prints the figures.
void clickBench(Screen &screen, const std::string &kind, const std::vector<quint32> &targets,
                const Recorder &recorder, bool anchor)
{
    const std::string what = kind + " click to picture in 4 tiles";
    PlaybackModel &model = screen.model();
    PlaybackTimelineCanvas &canvas = screen.canvas();
    const quint32 dayStart = *model.dayStart();
    // A window of ten minutes around the targets: two points and more a second, so a pixel
    // lands inside the second it is meant for.
    const auto [low, high] = std::minmax_element(targets.begin(), targets.end());
    canvas.setWindow(double(*low - dayStart) - 60, double(*high - *low) + 120);
    spinFor(300ms);
    PressStamp stamp;
    canvas.installEventFilter(&stamp);
    StallWatch stalls;
    std::vector<double> times;
    double worstStall = 0;
    for (const quint32 target : targets) {
        const TimelineWindow &window = canvas.window();
        const double pps = window.pointsPerSecond(canvas.width());
        const int x = int(std::lround((double(target - dayStart) + 0.5 - window.effectiveStart()) * pps));
        const double clicked = window.effectiveStart() + x / pps;
        if (std::floor(clicked) != double(target - dayStart)) {
            bench::verdict().fail(what, "the timeline is too narrow to click one second");
            return;
        }
        const QPoint global = canvas.mapToGlobal(QPoint(x, PlaybackTimelineCanvas::kRulerHeight / 2));
        const int second = int(target % 86400);
        // Each tile's first painted picture of the clicked stretch, after the press.
        std::vector<double> shownAt(screen.surfaces.size(), -1);
        std::vector<QMetaObject::Connection> watches;
        stamp.pressedAt.reset();
        for (std::size_t i = 0; i < screen.surfaces.size(); ++i) {
            VideoSurface *surface = screen.surfaces[i];
            watches.push_back(
                QObject::connect(surface, &VideoSurface::framePainted, surface, [&, i, surface] {
                    if (!stamp.pressedAt || shownAt[i] >= 0)
                        return;
                    const std::optional<int> shows = secondShown(surface->shown());
                    if (shows && *shows >= second && *shows <= second + kGopSeconds)
                        shownAt[i] = monotonicMs();
                }));
        }
        stalls.reset();
        QProcess xdotool;
        xdotool.start(QStringLiteral("xdotool"),
                      { QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(global.x()),
                        QString::number(global.y()), QStringLiteral("click"), QStringLiteral("1") });
        const bool all = waitUntil(
            [&] { return std::all_of(shownAt.begin(), shownAt.end(), [](double at) { return at >= 0; }); },
            20s);
        worstStall = std::max(worstStall, stalls.worst());
        for (const auto &watch : watches)
            QObject::disconnect(watch);
        xdotool.waitForFinished(5000);
        if (!stamp.pressedAt) {
            bench::verdict().fail(what, "a click through the X server never reached the timeline");
            return;
        }
        if (!all) {
            std::string shows;
            for (VideoSurface *surface : screen.surfaces)
                shows += " " + std::to_string(secondShown(surface->shown()).value_or(-1));
            bench::verdict().fail(what,
                                  "no picture of second " + std::to_string(second)
                                      + " in every tile within 20 s at click "
                                      + std::to_string(times.size() + 1) + " of "
                                      + std::to_string(targets.size()) + " (they show" + shows + ")");
            return;
        }
        times.push_back(*std::max_element(shownAt.begin(), shownAt.end()) - *stamp.pressedAt);
        // The pictures of the new place settle before the next click.
        spinFor(700ms);
    }
    const double p95 = percentile(times, 0.95);
    std::printf("%s click -> picture in 4 tiles over %zu clicks: p50 %.1f ms, p95 %.1f ms, worst %.1f ms; "
                "longest main-thread stall %.1f ms\n",
                kind.c_str(), times.size(), percentile(times, 0.5), p95,
                *std::max_element(times.begin(), times.end()), worstStall);
    if (p95 > kGoalClickMs)
        bench::verdict().miss(kind + " screen: click on the timeline", "p95 over 500 ms");
    if (worstStall > kGoalStallMs)
        bench::verdict().miss(kind + " screen: longest main-thread stall during the clicks", "over 16 ms");
    if (!anchor)
        return;
    // The anchor: ffmpeg on the addresses the engine plays for those seeks.
    std::vector<double> ffmpeg;
    for (const quint32 target : targets) {
        const QString url
            = QStringLiteral("rtsps://admin:device-token@127.0.0.1:%1/playback/cam3/main?start=%2")
                  .arg(recorder.lumoraRtsps)
                  .arg(target);
        const std::optional<double> ms = ffmpegFirstPicture(url);
        if (!ms) {
            bench::verdict().fail(kind + " anchor", "ffmpeg showed no picture of " + url.toStdString());
            return;
        }
        ffmpeg.push_back(*ms);
    }
    const double anchorP95 = percentile(ffmpeg, 0.95);
    std::printf("%s anchor: ffmpeg first picture, same address, over %zu runs: p50 %.1f ms, p95 %.1f ms\n",
                kind.c_str(), ffmpeg.size(), percentile(ffmpeg, 0.5), anchorP95);
    if (p95 > 1.2 * anchorP95 + 250)
        bench::verdict().miss(kind + " screen: click on the timeline", "p95 over 1.2x the anchor + 250 ms");
}

// Where each simulator keeps the chunks of 1080p25 pictures it serves (ffmpeg makes them before
// the run: pbwarm, --playback-warm, --warm), named by their first second. All four channels play
// the same pictures.
QString servedChunk(const QString &kind, quint32 start)
{
    if (kind == u"foscam") {
        QString clips = qEnvironmentVariable("DAZE_NVR_CLIPS");
        if (clips.isEmpty())
            clips = QDir::tempPath() + QStringLiteral("/daze-nvr-clips");
        return QStringLiteral("%1/pback-1920x1080-25-%2-%3s-gop2.h264")
            .arg(clips)
            .arg(start)
            .arg(kChunkSeconds);
    }
    if (kind == u"lumora")
        return QStringLiteral("%1/lumora-nvr-rec-1920x1080-25-%2.h264").arg(QDir::tempPath()).arg(start);
    // Zone 0: the catalogue's.
    return QStringLiteral("%1/reolink-rec-1920x1080-25-0-%2.h264").arg(QDir::tempPath()).arg(start);
}

// The pictures the channels play from `from` on, byte for byte as the simulator serves them: its
// chunks of the first minute joined, in a Matroska file (25 a second) that ffmpeg can loop and
// pace. An error text when it could not be made.
std::optional<std::string> makeAnchorClip(const QString &kind, quint32 from, const QString &path)
{
    const QString joined = path + QStringLiteral(".h264");
    {
        QFile out(joined);
        if (!out.open(QIODevice::WriteOnly))
            return "could not write " + joined.toStdString();
        for (quint32 start = from - from % kChunkSeconds; start < from + kAnchorClipSeconds;
             start += kChunkSeconds) {
            QFile chunk(servedChunk(kind, start));
            if (!chunk.open(QIODevice::ReadOnly) || out.write(chunk.readAll()) <= 0)
                return "the simulator's chunk " + chunk.fileName().toStdString() + " could not be read";
        }
    }
    QProcess ffmpeg;
    ffmpeg.setStandardOutputFile(QProcess::nullDevice());
    ffmpeg.setStandardErrorFile(QProcess::nullDevice());
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 { QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"),
                   QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("h264"),
                   QStringLiteral("-framerate"), QStringLiteral("25"), QStringLiteral("-i"), joined,
                   QStringLiteral("-c"), QStringLiteral("copy"), path });
    const bool made = ffmpeg.waitForFinished(60000) && ffmpeg.exitStatus() == QProcess::NormalExit
        && ffmpeg.exitCode() == 0;
    QFile::remove(joined);
    if (!made)
        return "ffmpeg could not put the simulator's chunks into " + path.toStdString();
    return std::nullopt;
}

// Four `ffmpeg -threads 1`, each decoding the clip paced at the screen's rate (-readrate), all at
// once: decoding the four channels' pictures without a transport or a screen. Where the engines
// decode key frames only, so do they (every picture still read, the others skipped).
class DecodeAnchor
{
public:
    struct Sample
    {
        double cpu = 0; // seconds, the four together
        double pictures = 0; // decoded, the four together
    };

    DecodeAnchor(const QString &clip, const QString &scratch, double rate, bool keyFramesOnly)
    {
        for (int i = 0; i < 4; ++i) {
            const QString progress = QStringLiteral("%1/anchor-%2.progress").arg(scratch).arg(i);
            const QString errors = QStringLiteral("%1/anchor-%2.log").arg(scratch).arg(i);
            QFile::remove(progress);
            QStringList arguments { QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"),
                                    QStringLiteral("-threads"), QStringLiteral("1") };
            if (keyFramesOnly)
                arguments << QStringLiteral("-skip_frame") << QStringLiteral("nokey");
            arguments << QStringLiteral("-stream_loop") << QStringLiteral("-1") << QStringLiteral("-readrate")
                      << QString::number(rate) << QStringLiteral("-i") << clip << QStringLiteral("-fps_mode")
                      << QStringLiteral("passthrough") << QStringLiteral("-progress") << progress
                      << QStringLiteral("-stats_period") << QStringLiteral("0.25") << QStringLiteral("-f")
                      << QStringLiteral("null") << QStringLiteral("-");
            auto ffmpeg = std::make_unique<QProcess>();
            ffmpeg->setStandardOutputFile(QProcess::nullDevice());
            ffmpeg->setStandardErrorFile(errors);
            ffmpeg->start(QStringLiteral("ffmpeg"), arguments);
            m_progress.push_back(progress);
            m_errors.push_back(errors);
            m_processes.push_back(std::move(ffmpeg));
        }
    }
    ~DecodeAnchor()
    {
        for (const auto &ffmpeg : m_processes) {
            ffmpeg->kill();
            ffmpeg->waitForFinished(3000);
        }
    }
    DecodeAnchor(const DecodeAnchor &) = delete;
    DecodeAnchor &operator=(const DecodeAnchor &) = delete;

    // Their CPU and pictures so far; nothing when one of them is not decoding (`why` says
    // which and why).
    std::optional<Sample> sample(std::string &why) const
    {
        Sample total;
        for (std::size_t i = 0; i < m_processes.size(); ++i) {
            const std::string which = "ffmpeg " + std::to_string(i + 1) + " of 4";
            QProcess &ffmpeg = *m_processes[i];
            if (ffmpeg.state() != QProcess::Running) {
                QFile log(m_errors[i]);
                const QByteArray said
                    = log.open(QIODevice::ReadOnly) ? log.readAll().trimmed() : QByteArray();
                why = which + " ended (exit status " + std::to_string(ffmpeg.exitCode()) + ")"
                    + (said.isEmpty() ? "" : ": " + said.mid(said.lastIndexOf('\n') + 1).toStdString());
                return std::nullopt;
            }
            const std::optional<double> cpu = cpuOf(ffmpeg.processId());
            if (!cpu) {
                why = which + ": its /proc stat could not be read";
                return std::nullopt;
            }
            total.cpu += *cpu;
            // ffmpeg writes a block of key=value lines every 0.25 s, each ending with
            // "progress=": the "frame=" of the last whole block counts.
            QFile progress(m_progress[i]);
            const QByteArray text
                = progress.open(QIODevice::ReadOnly) ? '\n' + progress.readAll() : QByteArray();
            const qsizetype end = text.lastIndexOf("\nprogress=");
            const qsizetype at = end < 0 ? -1 : text.lastIndexOf("\nframe=", end);
            if (at < 0) {
                why = which + " had reported no decoded picture yet";
                return std::nullopt;
            }
            total.pictures += text.mid(at + 7, text.indexOf('\n', at + 1) - at - 7).toDouble();
        }
        return total;
    }

private:
    std::vector<std::unique_ptr<QProcess>> m_processes;
    std::vector<QString> m_progress;
    std::vector<QString> m_errors;
};

// Plays the screen from `from` at `rate` and lets it settle a few seconds; returns each tile's
// painted pictures so far, for the rate measured from here.
std::vector<quint64> playSettled(Screen &screen, quint32 from, double rate)
{
    PlaybackModel &model = screen.model();
    model.seek(double(from - *model.dayStart()));
    model.setPlaybackRate(rate);
    if (!model.isPlaying())
        model.playPause();
    spinFor(3s);
    std::vector<quint64> painted;
    for (VideoSurface *surface : screen.surfaces)
        painted.push_back(surface->paintedFrames());
    return painted;
}

// Plays at 32x for `seconds` after a few to settle; prints the main thread's share.
void fastBench(Screen &screen, const std::string &kind, quint32 from, int seconds)
{
    const std::string what = kind + " at 32x";
    PlaybackModel &model = screen.model();
    const std::vector<quint64> painted = playSettled(screen, from, kFastRate);
    const double position = model.currentSeconds();
    StallWatch stalls;
    const double cpu = threadCpuSeconds();
    const double wall = monotonicMs();
    spinFor(std::chrono::seconds(seconds));
    const double cpuSpent = threadCpuSeconds() - cpu;
    const double wallSpent = (monotonicMs() - wall) / 1000;
    const double moved = model.currentSeconds() - position;
    std::string perTile;
    double slowest = 1e9;
    for (std::size_t i = 0; i < screen.surfaces.size(); ++i) {
        const double fps = double(screen.surfaces[i]->paintedFrames() - painted[i]) / wallSpent;
        slowest = std::min(slowest, fps);
        perTile += (i ? "/" : "") + QString::number(fps, 'f', 1).toStdString();
    }
    if (moved < wallSpent * kFastRate / 2 || slowest <= 0) {
        bench::verdict().fail(what,
                              "the playhead moved " + std::to_string(int(moved)) + " s in "
                                  + std::to_string(int(wallSpent)) + " s, pictures per second per tile "
                                  + perTile);
        return;
    }
    const double share = 100 * cpuSpent / wallSpent;
    std::printf(
        "%s at 32x over %.1f s: main thread CPU %.1f %% of a core, longest main-thread stall %.1f ms, "
        "playhead %.1f s per second, pictures painted per second per tile %s\n",
        kind.c_str(), wallSpent, share, stalls.worst(), moved / wallSpent, perTile.c_str());
    if (share > kGoalMainCpuPercent)
        bench::verdict().miss(kind + " screen at 32×: main-thread CPU", "over 10 % of a core");
    if (stalls.worst() > kGoalStallMs)
        bench::verdict().miss(kind + " screen at 32×: longest main-thread stall", "over 16 ms");
}

// The wall seconds a rate is measured over: `seconds`, or longer so that it plays at least
// `recording` seconds of the recording.
int secondsAt(double rate, int seconds, int recording)
{
    return std::max(seconds, int(std::ceil(recording / rate)));
}

// At each rate from 1x to 32x, played from `from` for secondsAt() after three to settle: how far
// apart the four tiles' burned-in seconds and the playhead get (goal: one GOP), and the process's
// CPU beside four ffmpeg decoding the same pictures at that rate at the same time (`clip`, none
// when it could not be made: `clipError` says why).
void stepBench(Screen &screen, const std::string &kind, quint32 from, int seconds, int recording,
               const std::optional<QString> &clip, const std::string &clipError, const QString &scratch)
{
    PlaybackModel &model = screen.model();
    const quint32 dayStart = *model.dayStart();
    for (const double rate : PlaybackModel::playbackRates) {
        const std::string what = kind + " screen in step at " + std::to_string(int(rate)) + "×";
        const std::string cpuWhat = kind + " screen CPU in step at " + std::to_string(int(rate)) + "×";
        const int wallSeconds = secondsAt(rate, seconds, recording);
        const bool keyFramesOnly = PlaybackChannelSources::keyFramesOnlyAt(rate);
        // The anchor settles over the same seconds as the screen.
        std::optional<DecodeAnchor> anchor;
        if (clip)
            anchor.emplace(*clip, scratch, rate, keyFramesOnly);
        std::vector<quint64> painted = playSettled(screen, from, rate);
        double apart = 0, behind = 0;
        int samples = 0;
        QTimer look;
        QObject::connect(&look, &QTimer::timeout, [&] {
            int low = INT_MAX, high = INT_MIN;
            for (VideoSurface *surface : screen.surfaces) {
                const std::optional<int> second = secondShown(surface->shown());
                if (!second)
                    return;
                low = std::min(low, *second);
                high = std::max(high, *second);
            }
            const double playhead = std::fmod(double(dayStart) + model.currentSeconds(), 86400);
            apart = std::max(apart, double(high - low));
            behind = std::max({ behind, std::abs(playhead - low), std::abs(playhead - high) });
            ++samples;
        });
        // On a loaded machine an ffmpeg may not have reported its first pictures yet: the
        // window starts once all four have.
        std::string anchorWhy;
        std::optional<DecodeAnchor::Sample> anchorBefore;
        if (anchor)
            waitUntil([&] { return (anchorBefore = anchor->sample(anchorWhy)).has_value(); }, 10s);
        for (std::size_t i = 0; i < screen.surfaces.size(); ++i)
            painted[i] = screen.surfaces[i]->paintedFrames();
        const double cpuBefore = processCpuSeconds();
        look.start(50);
        const double wall = monotonicMs();
        spinFor(std::chrono::seconds(wallSeconds));
        look.stop();
        const double wallSpent = (monotonicMs() - wall) / 1000;
        const double cpu = (processCpuSeconds() - cpuBefore) / wallSpent;
        const std::optional<DecodeAnchor::Sample> anchorAfter
            = anchor && anchorBefore ? anchor->sample(anchorWhy) : std::optional<DecodeAnchor::Sample>();
        anchor.reset();
        std::string perTile;
        double slowest = 1e9, mean = 0;
        for (std::size_t i = 0; i < screen.surfaces.size(); ++i) {
            const double fps = double(screen.surfaces[i]->paintedFrames() - painted[i]) / wallSpent;
            slowest = std::min(slowest, fps);
            mean += fps / double(screen.surfaces.size());
            perTile += (i ? "/" : "") + QString::number(fps, 'f', 1).toStdString();
        }
        // Tiles that stand still are not in step, whatever their old pictures say, and their
        // CPU is not that of playing.
        if (samples < wallSeconds || slowest < 1) {
            const std::string why
                = "the tiles did not all show new readable pictures (pictures per second per tile " + perTile
                + ")";
            bench::verdict().fail(what, why);
            bench::verdict().fail(cpuWhat, why);
            continue;
        }
        std::printf(
            "%s in step at %dx over %.1f s: tiles apart worst %.1f s, playhead to picture worst %.1f s, "
            "pictures painted per second per tile %s\n",
            kind.c_str(), int(rate), wallSpent, apart, behind, perTile.c_str());
        if (apart > kGopSeconds)
            bench::verdict().miss(what + ": tiles apart", "over one GOP");
        if (behind > kGopSeconds)
            bench::verdict().miss(what + ": playhead to picture", "over one GOP");
        if (!clip) {
            bench::verdict().fail(cpuWhat, "no anchor: " + clipError);
            continue;
        }
        if (!anchorBefore || !anchorAfter) {
            bench::verdict().fail(cpuWhat,
                                  std::string("the anchor was not decoding the whole window: ")
                                      + (anchorBefore ? "at its end, " : "at its start, ") + anchorWhy);
            continue;
        }
        const double anchorCpu = (anchorAfter->cpu - anchorBefore->cpu) / wallSpent;
        const double decoded = (anchorAfter->pictures - anchorBefore->pictures) / 4 / wallSpent;
        if (anchorCpu <= 0 || decoded <= 0) {
            bench::verdict().fail(cpuWhat, "the anchor decoded nothing in the window");
            continue;
        }
        // Pictures a second the clip holds at this rate: 25, or one key frame in each GOP.
        const double held = rate * 25 / (keyFramesOnly ? 25 * kGopSeconds : 1);
        std::printf("%s CPU in step at %dx over %.1f s: application %.1f %% of a core (%.1f pictures a "
                    "second painted per tile), anchor %.1f %% (4 x ffmpeg -threads 1%s -readrate %d, %.1f of "
                    "%.1f pictures a second decoded per stream), ratio %.2f\n",
                    kind.c_str(), int(rate), wallSpent, 100 * cpu, mean, 100 * anchorCpu,
                    keyFramesOnly ? " -skip_frame nokey" : "", int(rate), decoded, held, cpu / anchorCpu);
    }
}

// A busy day on the shown screen: the longest main-thread stall of each thing a user does or
// sees happen, layout and painting included.
void busyBench(Screen &screen, const std::string &kind, qsizetype events, double eventsEvery)
{
    const std::string what = kind + " busy day";
    PlaybackModel &model = screen.model();
    PlaybackEventList *strip = screen.view->eventList();
    if (!waitUntil([&] { return model.eventList().size() >= events && strip->isVisible(); }, 120s)) {
        bench::verdict().fail(what,
                              "the event strip showed " + std::to_string(model.eventList().size()) + " of "
                                  + std::to_string(events) + " events within 120 s");
        return;
    }
    StallWatch stalls;
    std::vector<std::pair<std::string, double>> steps;
    const auto measure = [&](const std::string &name, const std::function<bool()> &act) {
        spinFor(500ms);
        stalls.reset();
        if (!act()) {
            bench::verdict().fail(what + ": " + name, "it never happened on the screen");
            return;
        }
        spinFor(500ms); // the layout and painting that follow
        steps.emplace_back(name, stalls.worst());
    };
    // The screen goes on while xdotool drives it: the main thread waits in its event loop.
    const auto xdotool = [](const QStringList &arguments) {
        QProcess process;
        process.start(QStringLiteral("xdotool"), arguments);
        return waitUntil([&] { return process.state() == QProcess::NotRunning; }, 30s)
            && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    };

    measure("an event arriving", [&] {
        const qsizetype before = model.eventList().size();
        // The simulator lists an event every few seconds up to now: a fetch of today's lists
        // once the next one is due brings it.
        spinFor(std::chrono::milliseconds(qint64(eventsEvery * 1000) + 500));
        model.refreshToday();
        return waitUntil([&] { return model.eventList().size() > before; }, 30s);
    });
    const QUuid last = model.selectedCameraIDs().last();
    measure("a camera switched off and on", [&] {
        const qsizetype before = model.eventList().size();
        model.toggleCamera(last);
        if (!waitUntil([&] { return model.eventList().size() < before; }, 10s))
            return false;
        spinFor(500ms);
        model.toggleCamera(last);
        return waitUntil([&] { return model.eventList().size() >= before; }, 30s);
    });
    measure("the shown kinds changed", [&] {
        const QSet<PlaybackEvent::Kind> all = model.shownEventKinds();
        QSet<PlaybackEvent::Kind> fewer = all;
        fewer.remove(PlaybackEvent::Kind::motion);
        model.setShownEventKinds(fewer);
        spinFor(500ms);
        model.setShownEventKinds(all);
        return true;
    });
    measure("the event strip scrolled by 40 wheel steps", [&] {
        const int before = strip->horizontalScrollBar()->value();
        const QPoint centre = strip->mapToGlobal(strip->rect().center());
        // Buttons 6 and 7 are the horizontal wheel.
        const QString button = before > strip->horizontalScrollBar()->maximum() / 2 ? QStringLiteral("6")
                                                                                    : QStringLiteral("7");
        return xdotool({ QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(centre.x()),
                         QString::number(centre.y()), QStringLiteral("click"), QStringLiteral("--repeat"),
                         QStringLiteral("40"), QStringLiteral("--delay"), QStringLiteral("25"), button })
            && waitUntil([&] { return strip->horizontalScrollBar()->value() != before; }, 5s);
    });
    measure("the timeline dragged across", [&] {
        PlaybackTimelineCanvas &canvas = screen.canvas();
        const double before = model.currentSeconds();
        const QPoint start = canvas.mapToGlobal(QPoint(canvas.width() / 4, canvas.height() / 2));
        QStringList arguments { QStringLiteral("mousemove"), QStringLiteral("--sync"),
                                QString::number(start.x()),  QString::number(start.y()),
                                QStringLiteral("mousedown"), QStringLiteral("1") };
        for (int step = 0; step < 40; ++step)
            arguments << QStringLiteral("mousemove_relative") << QStringLiteral("--sync")
                      << QString::number(canvas.width() / 80) << QStringLiteral("0")
                      << QStringLiteral("sleep") << QStringLiteral("0.02");
        arguments << QStringLiteral("mouseup") << QStringLiteral("1");
        return xdotool(arguments) && waitUntil([&] { return model.currentSeconds() != before; }, 5s);
    });
    for (const auto &[name, worst] : steps) {
        std::printf("%s busy day (%lld events): %s: longest main-thread stall %.1f ms\n", kind.c_str(),
                    qlonglong(model.eventList().size()), name.c_str(), worst);
        if (worst > kGoalStallMs)
            bench::verdict().miss(what + ": " + name, "a main-thread stall over 16 ms");
    }
}

void startWindowManager(QProcess &openbox)
{
    openbox.start(QStringLiteral("openbox"), { QStringLiteral("--sm-disable") });
    openbox.waitForStarted(5000);
    spinFor(500ms);
}

} // namespace

int main(int argc, char **argv)
{
    bool here = false;
    for (int i = 1; i < argc; ++i)
        here = here || std::string(argv[i]) == "--here";
    if (!here)
        bench::runUnderXvfb(argc, argv);
    QApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const char *usage = "playback_screen_bench --kind foscam|lumora|reolink [--clicks N] [--seconds S] "
                        "[--recording R] [--only click,fast,step,busy]";
    QString kind;
    int clicks = 10, seconds = 10, recording = 0;
    QStringList only { QStringLiteral("click"), QStringLiteral("fast"), QStringLiteral("step"),
                       QStringLiteral("busy") };
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == u"--here")
            continue;
        if (i + 1 >= args.size())
            bench::usage(usage);
        if (args[i] == u"--kind")
            kind = args[++i];
        else if (args[i] == u"--clicks")
            clicks = args[++i].toInt();
        else if (args[i] == u"--seconds")
            seconds = args[++i].toInt();
        else if (args[i] == u"--recording")
            recording = args[++i].toInt();
        else if (args[i] == u"--only")
            only = args[++i].split(u',');
        else
            bench::usage(usage);
    }
    if ((kind != u"foscam" && kind != u"lumora" && kind != u"reolink") || clicks < 2 || seconds < 1
        || recording < 0)
        bench::usage(usage);
    const std::string name = kind == u"foscam" ? "Foscam NVR"
        : kind == u"lumora"                    ? "Lumora NVR"
                                               : "Reolink NVR";

    // Today's recordings (the screen opens on today), from ten minutes past midnight: the
    // targets are chunk starts (key frames) 20 s apart, visited from one end to the other and back.
    const quint32 day = quint32(QDateTime::currentSecsSinceEpoch() / 86400 * 86400);
    const quint32 from = day + 600;
    std::vector<quint32> targets;
    for (int i = 0; i < clicks; ++i) {
        const int slot = i % 2 ? clicks - 1 - i / 2 : i / 2;
        targets.push_back(from + quint32(20 * slot + 20));
    }
    const quint32 fastFrom = from + quint32(20 * clicks + 40);
    // The stretch from fastFrom holds what the fast run and every rate of the step run play,
    // their three seconds of settling and one more included.
    int played = (seconds + 4) * kFastRate;
    for (const double rate : PlaybackModel::playbackRates)
        played = std::max(played, int(std::ceil(rate * (secondsAt(rate, seconds, recording) + 4))));
    const int fastLength = played + 60;

    QProcess openbox;
    startWindowManager(openbox);
    Recorder recorder;
    bool started = false;
    std::optional<double> eventsEvery;
    if (kind == u"foscam") {
        // Each click plays a few seconds; the fast run plays the whole of its stretch.
        std::vector<std::pair<quint32, int>> stretches;
        for (const quint32 target : targets)
            stretches.emplace_back(target, 2 * kChunkSeconds);
        if (only.contains(u"fast") || only.contains(u"step"))
            stretches.emplace_back(fastFrom, fastLength);
        started = startFoscam(recorder, stretches);
    } else if (kind == u"lumora") {
        // A busy day: 10,000 events on each camera by now, and more as the run goes on.
        if (only.contains(u"busy"))
            eventsEvery = std::max(0.05, double(QDateTime::currentSecsSinceEpoch() - day) / kBusyDayEvents);
        started = startLumora(recorder, from, int(fastFrom - from) + fastLength, eventsEvery);
    } else {
        started = startReolink(recorder, from, int(fastFrom - from) + fastLength);
    }
    if (!started) {
        bench::verdict().fail(name + " simulator", "the recorder simulator did not start");
        recorder.stop();
        recorder.scratch.remove();
        std::fflush(stdout);
        std::_Exit(bench::verdict().exitCode());
    }
    // The step run's anchor plays the pictures the simulator made for it.
    std::optional<QString> clip;
    std::string clipError;
    if (only.contains(u"step")) {
        const QString path = recorder.scratch.filePath(QStringLiteral("anchor.mkv"));
        if (const std::optional<std::string> error = makeAnchorClip(kind, fastFrom, path))
            clipError = *error;
        else
            clip = path;
    }
    Screen screen;
    if (const std::optional<std::string> error = openScreen(screen, recorder)) {
        bench::verdict().fail(name + " screen", *error);
        recorder.stop();
        recorder.scratch.remove();
        std::fflush(stdout);
        std::_Exit(bench::verdict().exitCode());
    }
    if (only.contains(u"click"))
        clickBench(screen, name, targets, recorder, kind == u"lumora");
    if (only.contains(u"fast"))
        fastBench(screen, name, fastFrom, seconds);
    if (only.contains(u"step"))
        stepBench(screen, name, fastFrom, seconds, recording, clip, clipError, recorder.scratch.path());
    if (eventsEvery)
        busyBench(screen, name, 4 * kBusyDayEvents, *eventsEvery);
    // Ends without letting go of the recorder: the simulators go with the run.
    recorder.stop();
    // _Exit leaves the temporary directory behind, the anchor's clip (tens of MB) with it.
    recorder.scratch.remove();
    openbox.kill();
    openbox.waitForFinished(3000);
    std::fflush(stdout);
    std::_Exit(bench::verdict().exitCode());
}

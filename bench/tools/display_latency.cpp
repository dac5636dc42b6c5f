// From the camera's send to the screen, with the application's own grid: the GStreamer RTSP
// test server (tests/peers/rtsp_server.py) stamps the wall clock of every frame it sends
// (with its RTP timestamp), the cameras are shown by CameraGridView over a real application
// model on an X server of its own (Xvfb), and every frame is timed at each step of its way
// (FrameTrace): arrival (its last packet reached the decode pipeline), decoded, the time the
// pacer planned for it (due), delivered (the pacer handed it to the view), converted (its
// display image made), painted (the view drew it). The frame in the painted image is known by
// the presentation time it carries, which is its RTP timestamp.
//
// The conversion is timed from the decoded frame (it may happen before the frame is due) and
// the paint from the later of delivery and conversion ("ready").
//
// For 1, 4 and 16 tiles it prints p50/p95/max of each step and of the whole way, the pacer's
// lead (its offset) over time, and, in the same run just before, the same figure of as many
// tuned GStreamer viewers as tiles (bench/tools/gst_anchor.py, one process each: rtspsrc
// latency=0 ! avdec_h264 ! videoconvert ! ximagesink sync=false) on the same mounts, each
// picture timed once the sink has drawn it, as the grid's is once its paint has drawn it. The
// goal adds the pacer's configured lead (PlayoutTiming::delay), not a measured one: the
// viewers show each picture at once, the grid holds it for that lead on purpose.
//
// Exit status as in Verdict.h: a tile count or anchor without pictures fails its case. With
// DAZE_BENCH_BREAK=1 the grid's cameras point at a closed port.
//
//   display_latency [--tiles 1,4,16] [--seconds 20] [--warmup 3] [--busy 0] [--size 640x360]
//                   [--cold] [--no-anchor] [--memory] [--here]
//
// --busy N keeps N cores busy with spinning child processes for the whole run.
//
// --memory instead prints the resident memory of the process with 1, 4, 9 and 16 tiles of
// 1080p and of 360p streams, or of --size only (each count shown for --seconds, then measured), and the
// growth over a long run with --memory-minutes M at 9 tiles of 1080p.
//
// Without --here it starts itself again under `xvfb-run -a` (screen 1920x1080x24). The machine
// is rarely idle: the load average is printed with every table.

#include "App/AppModel.h"
#include "App/LiveSourceFactory.h"
#include "Base/HeapArenas.h"
#include "Media/Decode/FrameTrace.h"
#include "Media/Decode/PicturePool.h"
#include "Media/PlayoutPacer.h"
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
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <csignal>
#include <unistd.h>

using namespace daze;
using daze::bench::loadAverage;
using daze::bench::runUnderXvfb;
using daze::bench::waitUntil;
using Stage = FrameTrace::Stage;

namespace {

constexpr int kFps = 25;
constexpr std::array kStageNames = { "arrived", "decoded", "due", "delivered", "converted", "painted" };
constexpr int kStages = int(kStageNames.size());

struct Event
{
    Stage stage;
    double presentationTime;
    double wall;
};

std::mutex g_eventLock;
std::vector<Event> g_events;
std::atomic<bool> g_recording { false };

void record(Stage stage, double presentationTime, double wall)
{
    if (!g_recording.load(std::memory_order_relaxed))
        return;
    std::lock_guard guard(g_eventLock);
    g_events.push_back({ stage, presentationTime, wall });
}

std::uint32_t rtpOf(double presentationTime)
{
    return std::uint32_t(std::uint64_t(std::llround(presentationTime * 90000.0)) & 0xFFFFFFFFu);
}

double residentMB()
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : file.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}

void spin(std::chrono::milliseconds duration)
{
    waitUntil([] { return false; }, duration);
}

struct Summary
{
    double p50 = 0, p95 = 0, max = 0;
    size_t n = 0;
};

Summary summarise(std::vector<double> values)
{
    Summary s;
    s.n = values.size();
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    auto at
        = [&](double p) { return values[std::min(values.size() - 1, size_t(p * double(values.size())))]; };
    s.p50 = at(0.5);
    s.p95 = at(0.95);
    s.max = values.back();
    return s;
}

// The server, reading its send stamps as they come.
class StampingServer
{
public:
    bool start(const QStringList &mounts, const QString &size)
    {
        QStringList args { QStringLiteral("--size"), size };
        for (const QString &mount : mounts)
            args << QStringLiteral("--mount") << mount << QStringLiteral("--stamp")
                 << mount.section(QLatin1Char('='), 0, 0);
        return run(args);
    }
    // `count` mounts cam0, cam1, … of one pre-encoded clip, each played from its start for every
    // client, without send stamps (the memory figures go without: the stamps would be kept in
    // this process, and the server encodes nothing that could slow the machine).
    bool startClips(const QString &clip, int count)
    {
        QStringList args;
        for (int i = 0; i < count; ++i)
            args << QStringLiteral("--clip") << QStringLiteral("cam%1=%2").arg(i).arg(clip);
        return run(args);
    }
    ~StampingServer()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(3000))
            m_process.kill();
        m_process.waitForFinished(3000);
    }
    quint16 port() const { return m_port; }
    // The server stops sending for that long, as a camera behind a network that stalls, and
    // then sends what it kept meanwhile.
    void stall(std::chrono::milliseconds duration)
    {
        const auto pid = pid_t(m_process.processId());
        ::kill(pid, SIGSTOP);
        spin(duration);
        ::kill(pid, SIGCONT);
    }

private:
    bool run(QStringList args)
    {
        args = QStringList { QStringLiteral(DAZE_SOURCE_DIR "/tests/peers/rtsp_server.py"),
                             QStringLiteral("--fps"), QString::number(kFps) }
            + args;
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { readLines(); });
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral("/usr/bin/python3"), args);
        return waitUntil([this] { return m_port != 0 || m_process.state() == QProcess::NotRunning; },
                         std::chrono::seconds(30))
            && m_port != 0;
    }

public:
    QString url(const QString &mount) const
    {
        return QStringLiteral("rtsp://127.0.0.1:%1/%2").arg(m_port).arg(mount);
    }
    // The send time of the frame with this RTP timestamp, unless two mounts used the same one.
    std::optional<double> sentAt(std::uint32_t rtp) const
    {
        const auto at = m_sent.find(rtp);
        if (at == m_sent.end() || m_ambiguous.count(rtp) || at->second.second <= 0)
            return std::nullopt;
        return at->second.second;
    }
    // The mount that sent the frame with this RTP timestamp, unless two mounts used the same one.
    QString mountOf(std::uint32_t rtp) const
    {
        const auto at = m_sent.find(rtp);
        return at == m_sent.end() || m_ambiguous.count(rtp) ? QString() : at->second.first;
    }
    void forget()
    {
        m_sent.clear();
        m_ambiguous.clear();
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
            if (line.startsWith(u"READY")) {
                m_port = field(QStringLiteral("none")).toUShort();
            } else if (line.startsWith(u"SENT")) {
                const std::uint32_t rtp = field(QStringLiteral("rtp")).toUInt();
                const QString name = field(QStringLiteral("name"));
                const auto [at, fresh] = m_sent.try_emplace(rtp, name, 0.0);
                if (!fresh && at->second.first != name)
                    m_ambiguous.insert(rtp);
                at->second.second = field(QStringLiteral("wall")).toDouble();
            }
        }
    }

    QProcess m_process;
    QByteArray m_pending;
    quint16 m_port = 0;
    std::map<std::uint32_t, std::pair<QString, double>> m_sent;
    std::set<std::uint32_t> m_ambiguous;
};

// A throw-away application model with `tiles` cameras of the server in the built-in layout of
// that many tiles, shown by the grid in a full-screen window.
struct Grid
{
    std::unique_ptr<AppModel> model;
    std::unique_ptr<CameraGridView> view;
    int tiles = 0;

    Grid(quint16 port, int tiles_, const QString &mountPrefix)
        : tiles(tiles_)
    {
        PersistedState state;
        const LayoutSelection layout = LayoutSelection::standard(*gridLayoutFromRawValue(tiles));
        state.layout = layout;
        LayoutAssignments assignments { layout, {}, {} };
        for (int i = 0; i < tiles; ++i) {
            CameraConfig camera;
            camera.id = QUuid::createUuid();
            camera.name = QStringLiteral("Camera %1").arg(i + 1);
            camera.host = QStringLiteral("127.0.0.1");
            camera.port = bench::portOrClosed(port);
            const QString mount = mountPrefix + QString::number(i);
            camera.transport = DirectRTSP { mount, mount };
            state.cameras.append(camera);
            assignments.slots.insert(i, camera.id);
        }
        state.layoutAssignments = { assignments };
        auto settings = std::make_shared<MemoryKeyValueStore>();
        settings->set(encodePersistedState(state), SettingsStore::stateKey());
        AppModelServices services;
        services.sourceFactory = LiveSourceFactory::standard();
        services.detectionDefaults = std::make_shared<MemoryKeyValueStore>();
        model = std::make_unique<AppModel>(std::make_shared<MemoryCredentialStore>(),
                                           std::make_shared<SettingsStore>(settings), false,
                                           std::move(services));
        view = std::make_unique<CameraGridView>(LiveGridParts::of(*model));
        view->setWindowTitle(QStringLiteral("display_latency"));
        view->setGeometry(QRect(0, 0, 1920, 1080));
        view->show();
    }
    ~Grid()
    {
        view.reset();
        model.reset();
        spin(std::chrono::milliseconds(300));
    }

    std::vector<VideoSurface *> surfaces() const
    {
        std::vector<VideoSurface *> list;
        for (int slot = 0; slot < tiles; ++slot) {
            CameraTileView *tile = view->tile(slot);
            list.push_back(tile && tile->video() ? tile->video()->surface() : nullptr);
        }
        return list;
    }
    bool allShowing(std::chrono::seconds timeout) const
    {
        return waitUntil(
            [&] {
                const auto list = surfaces();
                return std::all_of(list.begin(), list.end(),
                                   [](VideoSurface *s) { return s && s->paintedFrames() > 0; });
            },
            timeout);
    }
};

struct Options
{
    std::vector<int> tiles { 1, 4, 16 };
    int seconds = 20;
    int warmup = 3;
    int busy = 0;
    QString size = QStringLiteral("640x360");
    bool sizeGiven = false;
    bool anchor = true;
    bool memory = false;
    int memoryMinutes = 0;
    bool spike = false;
    bool here = false;
    bool cold = false;
};

Options parse(int argc, char **argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const QString key = QString::fromLocal8Bit(argv[i]);
        const QString value = i + 1 < argc ? QString::fromLocal8Bit(argv[i + 1]) : QString();
        auto takes = [&] { ++i; };
        if (key == u"--here") {
            options.here = true;
        } else if (key == u"--cold") {
            options.cold = true;
        } else if (key == u"--no-anchor") {
            options.anchor = false;
        } else if (key == u"--memory") {
            options.memory = true;
        } else if (key == u"--spike") {
            options.spike = true;
        } else if (key == u"--memory-minutes") {
            options.memoryMinutes = value.toInt();
            takes();
        } else if (key == u"--tiles") {
            options.tiles.clear();
            for (const QString &n : value.split(u','))
                if (gridLayoutFromRawValue(n.toInt()))
                    options.tiles.push_back(n.toInt());
            takes();
        } else if (key == u"--seconds") {
            options.seconds = std::max(1, value.toInt());
            takes();
        } else if (key == u"--warmup") {
            options.warmup = std::max(0, value.toInt());
            takes();
        } else if (key == u"--busy") {
            options.busy = std::max(0, value.toInt());
            takes();
        } else if (key == u"--size") {
            options.size = value;
            options.sizeGiven = true;
            takes();
        } else {
            bench::usage(
                "display_latency [--tiles 1,4,16] [--seconds N] [--warmup N] [--busy N] "
                "[--size WxH] [--cold] [--no-anchor] [--memory [--memory-minutes M] [--spike]] [--here]");
        }
    }
    return options;
}

void printRow(const char *name, const Summary &s)
{
    std::printf("  %-22s p50 %7.1f  p95 %7.1f  max %7.1f ms\n", name, s.p50 * 1e3, s.p95 * 1e3, s.max * 1e3);
}

// A plain GStreamer client on each mount, started before the grid: the server starts a mount's
// encoder for its first client and sends that client's first frames late and then in a burst,
// and the pacer, anchored at a stream's first frame, carries such a start in its lead for up to
// 20 s. With the mounts already running the grid joins steady streams, which is what a camera
// that has been on for a while sends. --cold leaves them out.
class WarmClients
{
public:
    WarmClients(const StampingServer &server, int mounts)
    {
        for (int i = 0; i < mounts; ++i) {
            auto process = std::make_unique<QProcess>();
            process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            process->start(QStringLiteral("gst-launch-1.0"),
                           { QStringLiteral("-q"), QStringLiteral("rtspsrc"),
                             QStringLiteral("location=") + server.url(QStringLiteral("cam%1").arg(i)),
                             QStringLiteral("latency=0"), QStringLiteral("protocols=tcp"),
                             QStringLiteral("!"), QStringLiteral("fakesink") });
            m_processes.push_back(std::move(process));
        }
        spin(std::chrono::seconds(mounts > 0 ? 3 : 0));
    }
    ~WarmClients()
    {
        for (auto &process : m_processes)
            process->terminate();
        for (auto &process : m_processes)
            if (!process->waitForFinished(3000))
                process->kill();
    }

private:
    std::vector<std::unique_ptr<QProcess>> m_processes;
};

// Per frame (RTP timestamp): the first time of each step.
using FrameSteps = std::map<std::uint32_t, std::array<double, kStages>>;

FrameSteps stepsOf(const std::vector<Event> &events)
{
    FrameSteps frames;
    for (const Event &e : events) {
        auto &times = frames.try_emplace(rtpOf(e.presentationTime)).first->second;
        double &slot = times[size_t(e.stage)];
        if (slot == 0 || e.wall < slot)
            slot = e.wall;
    }
    return frames;
}

// Per mount, (frame time on the stream's own clock, decoded at), in the order decoded; the
// stream's clock counts from `reference` (an RTP timestamp of that mount).
std::map<QString, std::vector<std::pair<double, double>>> decodedByMount(const StampingServer &server,
                                                                         const FrameSteps &frames)
{
    std::map<QString, std::vector<std::pair<double, double>>> byMount;
    for (const auto &[rtp, t] : frames) {
        const QString mount = server.mountOf(rtp);
        if (!mount.isEmpty() && t[size_t(Stage::decoded)] != 0)
            byMount[mount].push_back({ double(rtp), t[size_t(Stage::decoded)] });
    }
    return byMount;
}

std::optional<Summary> measureAnchor(StampingServer &server, const Options &options, int viewers);

// One tile count: every painted frame's way, step by step, after as many anchor viewers.
void measureLatency(StampingServer &server, const Options &options, int tiles)
{
    WarmClients warm(server, options.cold ? 0 : tiles);
    const std::string name = std::to_string(tiles) + (tiles == 1 ? " tile" : " tiles");
    std::optional<Summary> anchor;
    if (options.anchor) {
        anchor = measureAnchor(server, options, tiles);
        server.forget();
    }
    // The start is kept apart: where each stream's first frame lands sets its pacer's grid.
    g_recording = true;
    Grid grid(server.port(), tiles, QStringLiteral("cam"));
    if (!grid.allShowing(std::chrono::seconds(60))) {
        g_recording = false;
        {
            std::lock_guard guard(g_eventLock);
            g_events.clear();
        }
        bench::verdict().fail("latency, " + name, "not every tile showed a picture within 60 s");
        return;
    }
    spin(std::chrono::seconds(options.warmup));
    std::vector<Event> startEvents;
    {
        std::lock_guard guard(g_eventLock);
        startEvents.swap(g_events);
    }
    const auto lateFrames = [&] {
        long long sum = 0;
        for (VideoSurface *s : grid.surfaces())
            if (s)
                sum += s->pacerTiming().lateFrames;
        return sum;
    };
    const long long lateBefore = lateFrames();
    // The pacer's lead over time, every half second, over all tiles.
    std::vector<std::pair<double, std::vector<double>>> leads;
    const auto started = std::chrono::steady_clock::now();
    const auto window = std::chrono::seconds(options.seconds);
    while (std::chrono::steady_clock::now() - started < window) {
        spin(std::chrono::milliseconds(500));
        std::vector<double> offsets;
        for (VideoSurface *s : grid.surfaces())
            if (s)
                offsets.push_back(s->pacerTiming().offset);
        leads.emplace_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                           offsets);
    }
    g_recording = false;
    const long long late = lateFrames() - lateBefore;
    spin(std::chrono::milliseconds(300)); // the last send stamps

    std::vector<Event> events;
    {
        std::lock_guard guard(g_eventLock);
        events.swap(g_events);
    }
    const FrameSteps frames = stepsOf(events);
    std::array<std::vector<double>, kStages> steps;
    std::vector<double> whole, beyondLead;
    size_t painted = 0;
    for (const auto &[rtp, t] : frames) {
        if (t[size_t(Stage::painted)] == 0)
            continue;
        ++painted;
        const auto sent = server.sentAt(rtp);
        if (!sent || std::find(t.begin(), t.end(), 0.0) != t.end())
            continue;
        const auto at = [&](Stage stage) { return t[size_t(stage)]; };
        steps[0].push_back(at(Stage::arrived) - *sent);
        steps[1].push_back(at(Stage::decoded) - at(Stage::arrived));
        steps[2].push_back(at(Stage::due) - at(Stage::decoded));
        steps[3].push_back(at(Stage::delivered) - at(Stage::due));
        // The image is made either while the frame waits (before its delivery) or after it.
        steps[4].push_back(at(Stage::converted) - at(Stage::decoded));
        steps[5].push_back(at(Stage::painted) - std::max(at(Stage::delivered), at(Stage::converted)));
        whole.push_back(t[size_t(Stage::painted)] - *sent);
        beyondLead.push_back(t[size_t(Stage::painted)] - t[size_t(Stage::due)]);
    }
    if (whole.empty()) {
        bench::verdict().fail("latency, " + name,
                              std::to_string(painted) + " frames painted, none matched with its send stamp");
        return;
    }
    std::printf("%d tile%s, %s at %d fps, %d s, %zu frames painted, %zu matched with their send stamp; "
                "load %s on %ld cores%s\n",
                tiles, tiles == 1 ? "" : "s", qPrintable(options.size), kFps, options.seconds, painted,
                whole.size(), qPrintable(loadAverage()), sysconf(_SC_NPROCESSORS_ONLN),
                options.busy ? qPrintable(QStringLiteral(", %1 cores kept busy").arg(options.busy)) : "");
    const std::array<const char *, kStages> rows
        = { "sent -> arrived",  "arrived -> decoded",   "decoded -> due (lead)",
            "due -> delivered", "decoded -> converted", "ready -> painted" };
    for (int i = 0; i < kStages; ++i)
        printRow(rows[size_t(i)], summarise(steps[size_t(i)]));
    printRow("due -> painted", summarise(beyondLead));
    printRow("WHOLE sent -> painted", summarise(whole));
    // How unsteady the stream is where the pacer looks at it. Per mount, a frame's time against its
    // RTP timestamp, less the smallest such difference of that mount: 0 for a frame exactly on
    // the stream's own schedule. The pacer moves its grid back only for frames behind it, so lead
    // growth should come with jitter of that size.
    std::map<QString, std::vector<std::pair<double, std::pair<double, double>>>> perMount;
    for (const auto &[rtp, t] : frames) {
        const auto sent = server.sentAt(rtp);
        const QString mount = server.mountOf(rtp);
        if (!sent || mount.isEmpty() || t[size_t(Stage::decoded)] == 0)
            continue;
        perMount[mount].push_back({ double(rtp) / 90000.0, { *sent, t[size_t(Stage::decoded)] } });
    }
    std::vector<double> sendJitter, decodeJitter;
    for (auto &[mount, list] : perMount) {
        std::sort(list.begin(), list.end(),
                  [](const auto &a, const auto &b) { return a.second.first < b.second.first; });
        // RTP time unwrapped from the mount's first frame.
        std::vector<double> media;
        for (const auto &entry : list) {
            const auto delta = std::int32_t(rtpOf(entry.first) - rtpOf(list.front().first));
            media.push_back(double(delta) / 90000.0);
        }
        double minSend = 1e300, minDecode = 1e300;
        for (size_t i = 0; i < list.size(); ++i) {
            minSend = std::min(minSend, list[i].second.first - media[i]);
            minDecode = std::min(minDecode, list[i].second.second - media[i]);
        }
        for (size_t i = 0; i < list.size(); ++i) {
            sendJitter.push_back(list[i].second.first - media[i] - minSend);
            decodeJitter.push_back(list[i].second.second - media[i] - minDecode);
        }
    }
    printRow("send jitter", summarise(sendJitter));
    printRow("decoded jitter", summarise(decodeJitter));
    // The first decoded frame of each stream anchors its pacer's grid: when it comes later than
    // the stream's steady frames (a join mid-GOP, a decoder warming up, a sender's start-up), every
    // later frame plays that much later than the lead, and the offset shows it after the first
    // re-anchoring, 10 s on. Per stream: how much later than its steady frames (median) the first
    // frame was sent, arrived and was decoded, each against the frames' own clock.
    {
        const FrameSteps startFrames = stepsOf(startEvents);
        const auto start = decodedByMount(server, startFrames);
        const auto steady = decodedByMount(server, frames);
        // The time of a step (-1: the send) of a frame, or 0.
        const auto timeOf = [&](const FrameSteps &steps, std::uint32_t rtp, int step) {
            if (step < 0)
                return server.sentAt(rtp).value_or(0.0);
            const auto at = steps.find(rtp);
            return at == steps.end() ? 0.0 : at->second[size_t(step)];
        };
        std::array<std::vector<double>, 3> late;
        for (const auto &[mount, list] : start) {
            const auto later = steady.find(mount);
            if (list.empty() || later == steady.end() || later->second.empty())
                continue;
            const auto first
                = std::uint32_t(std::min_element(list.begin(), list.end(), [](const auto &a, const auto &b) {
                                    return a.second < b.second;
                                })->first);
            for (int row = 0; row < 3; ++row) {
                const int step = row - 1; // sent, arrived, decoded
                const double firstAt = timeOf(startFrames, first, step);
                std::vector<double> ahead;
                for (const auto &frame : later->second) {
                    const auto rtp = std::uint32_t(frame.first);
                    const double at = timeOf(frames, rtp, step);
                    if (firstAt != 0 && at != 0)
                        ahead.push_back(firstAt - at + double(std::int32_t(rtp - first)) / 90000.0);
                }
                if (!ahead.empty())
                    late[size_t(row)].push_back(summarise(ahead).p50);
            }
        }
        printRow("first frame sent late", summarise(late[0]));
        printRow("  ... arrived late", summarise(late[1]));
        printRow("  ... decoded late", summarise(late[2]));
    }
    std::printf("  frames planned behind the pacer's grid: %lld of %zu\n", late, decodeJitter.size());
    std::vector<double> allLeads;
    for (const auto &[at, offsets] : leads)
        allLeads.insert(allLeads.end(), offsets.begin(), offsets.end());
    const Summary lead = summarise(allLeads);
    std::printf(
        "  pacer lead (offset) over all tiles and samples: min %.0f  p50 %.0f  p95 %.0f  max %.0f ms\n",
        allLeads.empty() ? 0 : *std::min_element(allLeads.begin(), allLeads.end()) * 1e3, lead.p50 * 1e3,
        lead.p95 * 1e3, lead.max * 1e3);
    std::printf("  lead over time (s: mean ms / max ms):");
    for (size_t i = 0; i < leads.size(); i += std::max<size_t>(1, leads.size() / 10)) {
        const auto &offsets = leads[i].second;
        if (offsets.empty())
            continue;
        double sum = 0;
        for (double o : offsets)
            sum += o;
        std::printf(" %.0f: %.0f/%.0f", leads[i].first, sum / double(offsets.size()) * 1e3,
                    *std::max_element(offsets.begin(), offsets.end()) * 1e3);
    }
    std::printf("\n");
    const Summary goal = summarise(whole);
    // The pacer holds every picture for its configured lead on purpose; the measured lead is
    // what the goal bounds, so it is no part of the goal.
    std::printf("  configured lead (PlayoutTiming::delay): %.0f ms\n", PlayoutTiming::delay * 1e3);
    if (anchor) {
        const double bound = anchor->p95 + PlayoutTiming::delay + 0.025;
        const bool met = goal.p95 <= bound;
        std::printf("  goal: whole p95 <= anchor p95 + configured lead + 25 ms (%.0f ms): %s\n\n",
                    bound * 1e3, met ? "met" : "MISSED");
        if (!met)
            bench::verdict().miss("latency, sent → painted, " + name,
                                  "p95 over anchor + configured lead + 25 ms");
    } else {
        std::printf("  (no anchor: --no-anchor)\n\n");
    }
    std::fflush(stdout);
}

// As many tuned GStreamer viewers as tiles, one process each on cam0, cam1, …, all at once,
// each picture timed once its sink has drawn it; the whole way over all of them.
std::optional<Summary> measureAnchor(StampingServer &server, const Options &options, int viewers)
{
    struct Viewer
    {
        std::unique_ptr<QProcess> process;
        QByteArray pending;
        std::vector<std::pair<std::uint32_t, double>> shown;
    };
    std::vector<Viewer> list(static_cast<size_t>(viewers));
    const auto warmEnd = std::chrono::steady_clock::now() + std::chrono::seconds(options.warmup);
    for (int i = 0; i < viewers; ++i) {
        Viewer &viewer = list[size_t(i)];
        viewer.process = std::make_unique<QProcess>();
        viewer.process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        viewer.process->start(QStringLiteral("/usr/bin/python3"),
                              { QStringLiteral(DAZE_SOURCE_DIR "/bench/tools/gst_anchor.py"),
                                server.url(QStringLiteral("cam%1").arg(i)),
                                QString::number(options.warmup + options.seconds) });
    }
    std::vector<double> whole;
    waitUntil(
        [&] {
            bool running = false;
            for (Viewer &viewer : list) {
                viewer.pending += viewer.process->readAllStandardOutput();
                qsizetype end;
                while ((end = viewer.pending.indexOf('\n')) >= 0) {
                    const QList<QByteArray> words = viewer.pending.left(end).trimmed().split(' ');
                    viewer.pending.remove(0, end + 1);
                    if (words.size() == 3 && words[0] == "SHOWN"
                        && std::chrono::steady_clock::now() > warmEnd)
                        viewer.shown.emplace_back(words[1].mid(4).toUInt(), words[2].mid(5).toDouble());
                }
                running = running || viewer.process->state() != QProcess::NotRunning;
            }
            return !running;
        },
        std::chrono::seconds(options.warmup + options.seconds + 30));
    spin(std::chrono::milliseconds(300));
    int silent = 0;
    for (Viewer &viewer : list) {
        if (viewer.process->state() != QProcess::NotRunning) {
            viewer.process->kill();
            viewer.process->waitForFinished(3000);
        }
        if (viewer.shown.empty())
            ++silent;
        for (const auto &[rtp, at] : viewer.shown)
            if (const auto sent = server.sentAt(rtp))
                whole.push_back(at - *sent);
    }
    const std::string name = "anchor, " + std::to_string(viewers) + (viewers == 1 ? " viewer" : " viewers");
    if (silent > 0 || whole.empty()) {
        bench::verdict().fail(name,
                              silent ? std::to_string(silent) + " of " + std::to_string(viewers)
                                      + " viewers drew no picture"
                                     : std::string("no picture matched with its send stamp"));
        return std::nullopt;
    }
    std::printf(
        "anchor, %d viewer%s: gst_anchor.py (rtspsrc latency=0 ! rtph264depay ! avdec_h264 max-threads=1 "
        "! videoconvert ! ximagesink sync=false) on cam0..cam%d at once, timed once the sink drew each "
        "picture, %zu frames matched; load %s\n",
        viewers, viewers == 1 ? "" : "s", viewers - 1, whole.size(), qPrintable(loadAverage()));
    const Summary summary = summarise(whole);
    printRow("WHOLE sent -> drawn", summary);
    std::printf("\n");
    std::fflush(stdout);
    return summary;
}

// Resident memory with n tiles of one picture size.
void measureMemory(const Options &options)
{
    for (const QString &sizeText : { options.size }) {
        const QByteArray sizeBytes = sizeText.toLatin1();
        const char *size = sizeBytes.constData();
        const QStringList dimensions = sizeText.split(u'x');
        const QString clip = bench::ensureClip(
            QSize(dimensions.value(0).toInt(), dimensions.value(1).toInt()), options.spike ? 240 : 60);
        StampingServer server;
        if (clip.isEmpty() || !server.startClips(clip, 16)) {
            bench::verdict().fail("memory, " + sizeText.toStdString(),
                                  "the RTSP test server did not start (or ffmpeg made no clip)");
            return;
        }
        std::printf("resident memory, tiles of %s at %d fps from a clip (load %s):\n", size, kFps,
                    qPrintable(loadAverage()));
        const double base = residentMB();
        std::printf("  no tiles (after start-up): %.0f MB\n", base);
        double first = 0;
        int firstTiles = 0;
        for (int tiles : options.spike ? std::vector<int> {} : std::vector<int> { 1, 4, 9, 16 }) {
            Grid grid(server.port(), tiles, QStringLiteral("cam"));
            const bool showing = grid.allShowing(std::chrono::seconds(60));
            if (!showing) {
                // Tiles without pictures hold less: their memory is no figure.
                bench::verdict().fail("memory, " + sizeText.toStdString() + ", " + std::to_string(tiles)
                                          + " tiles",
                                      "not every tile showed a picture within 60 s");
                break;
            }
            const std::size_t mapsBefore = PicturePool::mapCount();
            spin(std::chrono::seconds(options.seconds));
            const double rss = residentMB();
            const double mapsPerSecond = double(PicturePool::mapCount() - mapsBefore) / options.seconds;
            if (!firstTiles) {
                first = rss;
                firstTiles = tiles;
            }
            std::printf("  %2d tiles: %5.0f MB", tiles, rss);
            if (tiles > firstTiles)
                std::printf("   %.1f MB per added stream", (rss - first) / double(tiles - firstTiles));
            // Each tile's pacer holds its lead's worth of decoded pictures: the figure follows it.
            double leads = 0, most = 0;
            for (VideoSurface *surface : grid.surfaces()) {
                const double lead = surface ? surface->pacerTiming().offset : 0;
                leads += lead;
                most = std::max(most, lead);
            }
            // Pictures mapped afresh once every tile shows: the shared spares should leave few.
            std::printf("   (pacer lead mean %.0f ms, max %.0f ms; %.1f pictures mapped a second)\n",
                        leads / tiles * 1e3, most * 1e3, mapsPerSecond);
            std::fflush(stdout);
            server.forget();
        }
        if (options.spike && QLatin1String(size) == QLatin1String("1920x1080")) {
            // Three stalls of the server, 1 s each: pictures come late and in bursts, the pacers'
            // leads grow (up to 1 s) and they hold that many more pictures, until their trims
            // bring the leads back down. What is resident then shows whether the memory of the
            // pile-up was given back.
            Grid grid(server.port(), 9, QStringLiteral("cam"));
            grid.allShowing(std::chrono::seconds(60));
            spin(std::chrono::seconds(10));
            const auto lead = [&] {
                double sum = 0;
                for (VideoSurface *surface : grid.surfaces())
                    sum += surface ? surface->pacerTiming().offset : 0;
                return sum / 9 * 1e3;
            };
            std::printf("  9 tiles: %.0f MB (lead %.0f ms); three stalls of the server", residentMB(),
                        lead());
            for (int i = 0; i < 3; ++i) {
                server.stall(std::chrono::seconds(1));
                spin(std::chrono::seconds(3));
            }
            std::printf(": %.0f MB (lead %.0f ms)", residentMB(), lead());
            for (int minute = 1; minute <= 2; ++minute) {
                spin(std::chrono::seconds(60));
                std::printf("; %d min later %.0f MB (lead %.0f ms)", minute, residentMB(), lead());
                std::fflush(stdout);
            }
            std::printf("\n");
        }
        if (options.memoryMinutes > 0 && QLatin1String(size) == QLatin1String("1920x1080")) {
            Grid grid(server.port(), 9, QStringLiteral("cam"));
            grid.allShowing(std::chrono::seconds(60));
            spin(std::chrono::seconds(30));
            const double start = residentMB();
            std::printf("  9 tiles for %d min: %.0f MB at the start", options.memoryMinutes, start);
            for (int minute = 1; minute <= options.memoryMinutes; ++minute) {
                spin(std::chrono::minutes(1));
                server.forget();
                std::printf(", %.0f", residentMB());
                std::fflush(stdout);
            }
            std::printf(" MB\n");
        }
        std::printf("\n");
    }
}

} // namespace

int main(int argc, char **argv)
{
    // As the application does, so that its memory is what is measured.
    daze::limitHeapArenas();
    const Options options = parse(argc, argv);
    if (!options.here)
        runUnderXvfb(argc, argv);

    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("com.lumora.daze.bench"));
    QLoggingCategory::setFilterRules(QStringLiteral("com.lumora.daze.*.info=false"));

    int status = 0;
    if (options.memory && !options.sizeGiven) {
        // Freed pictures stay in the process's heap: each size is measured in a process of its
        // own (on the same X server).
        for (const char *size : { "1920x1080", "640x360" }) {
            QStringList args;
            for (int i = 1; i < argc; ++i)
                args << QString::fromLocal8Bit(argv[i]);
            args << QStringLiteral("--size") << QLatin1String(size);
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedChannels);
            child.start(QCoreApplication::applicationFilePath(), args);
            child.waitForFinished(-1);
            // The worst of the children's verdicts: a failure over a miss over met.
            if (child.exitStatus() != QProcess::NormalExit || child.exitCode() == 3)
                status = 3;
            else if (child.exitCode() == 1 && status == 0)
                status = 1;
        }
        return status;
    }

    std::vector<std::unique_ptr<QProcess>> busy;
    for (int i = 0; i < options.busy; ++i) {
        busy.push_back(std::make_unique<QProcess>());
        busy.back()->start(QStringLiteral("/bin/sh"),
                           { QStringLiteral("-c"), QStringLiteral("while :; do :; done") });
    }

    if (options.memory) {
        measureMemory(options);
    } else {
        StampingServer server;
        QStringList mounts;
        const int most = *std::max_element(options.tiles.begin(), options.tiles.end());
        for (int i = 0; i < most; ++i)
            mounts << QStringLiteral("cam%1=ball,%2").arg(i).arg(options.size);
        if (!server.start(mounts, options.size)) {
            bench::verdict().fail("server", "the RTSP test server did not start");
            return bench::verdict().exitCode();
        }
        FrameTrace::hook = &record;
        for (int tiles : options.tiles) {
            measureLatency(server, options, tiles);
            server.forget();
        }
        FrameTrace::hook = nullptr;
    }
    for (auto &process : busy)
        process->kill();
    for (auto &process : busy)
        process->waitForFinished(3000);
    return bench::verdict().exitCode();
}

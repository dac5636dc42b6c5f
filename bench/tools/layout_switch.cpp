// Drives the application model against the GStreamer RTSP test server the way a user flips
// layouts: four tiles (cameras A-D on their sub-streams) -> one tile (A, which also sits in slot 0
// of the one-tile layout, on its main stream) -> four tiles -> focus slot 1 -> unfocus, for a
// number of rounds. For every switch it prints how many streams were (re)connected and, per
// visible tile, the time from the switch until the tile's source delivered a clean frame: the
// first frame of the stream the tile now wants (its size tells main 640x480 from sub 320x240),
// from a connection made after the switch when the stream changed.
//
//   layout_switch [rounds] [fps]

#include "App/AppModel.h"
#include "App/LiveSourceFactory.h"
#include "Base/UuidText.h"
#include "Storage/MemoryCredentialStore.h"
#include "Storage/MemoryKeyValueStore.h"
#include "Storage/PersistedState.h"
#include "Storage/SettingsStore.h"
#include "Streaming/VideoCameraSource.h"
#include "TestServer.h"
#include "Verdict.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <vector>

using namespace daze;
using daze::bench::waitUntil;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kCameras = 4;
constexpr int kMainWidth = 640;
constexpr int kSubWidth = 320;

QUuid cameraID(int index)
{
    return QUuid::fromString(QStringLiteral("0000000%1-0000-4000-8000-00000000000%1").arg(index + 1));
}

// The first frame of the wanted width that each camera delivered after a mark, timed.
class FrameClock
{
public:
    // Frames count from `start` on, once the wanted widths are known.
    void mark(std::map<QUuid, int> wantedWidths, Steady::time_point start = Steady::now())
    {
        std::lock_guard lock(m_mutex);
        m_start = start;
        m_wanted = std::move(wantedWidths);
        m_arrived.clear();
    }
    FrameSink sinkFor(const QUuid &camera)
    {
        return [this, camera](const VideoFrame &frame) {
            std::lock_guard lock(m_mutex);
            const auto wanted = m_wanted.find(camera);
            if (wanted != m_wanted.end() && frame.width() == wanted->second && !m_arrived.contains(camera))
                m_arrived.emplace(camera,
                                  std::chrono::duration<double, std::milli>(Steady::now() - m_start).count());
        };
    }
    bool complete() const
    {
        std::lock_guard lock(m_mutex);
        return m_arrived.size() == m_wanted.size();
    }
    std::map<QUuid, double> arrivals() const
    {
        std::lock_guard lock(m_mutex);
        return m_arrived;
    }

private:
    mutable std::mutex m_mutex;
    Steady::time_point m_start;
    std::map<QUuid, int> m_wanted;
    std::map<QUuid, double> m_arrived;
};

struct SwitchStats
{
    std::vector<int> reconnections;
    std::map<int, std::vector<double>> cleanFrameMs; // per visible slot
};

void print(const char *name, const SwitchStats &stats)
{
    const double meanReconnections
        = std::accumulate(stats.reconnections.begin(), stats.reconnections.end(), 0.0)
        / double(stats.reconnections.size());
    std::printf("%-22s reconnections/switch %.2f (min %d, max %d)\n", name, meanReconnections,
                *std::min_element(stats.reconnections.begin(), stats.reconnections.end()),
                *std::max_element(stats.reconnections.begin(), stats.reconnections.end()));
    for (const auto &[slot, times] : stats.cleanFrameMs) {
        std::vector<double> sorted = times;
        std::sort(sorted.begin(), sorted.end());
        const double mean = std::accumulate(sorted.begin(), sorted.end(), 0.0) / double(sorted.size());
        std::printf(
            "%-22s   slot %d clean frame after mean %7.1f ms  median %7.1f ms  max %7.1f ms  (n=%zu)\n", "",
            slot, mean, sorted[sorted.size() / 2], sorted.back(), sorted.size());
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int fps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;

    const char *patterns[kCameras] = { "smpte", "ball", "snow", "pinwheel" };
    QStringList mounts;
    for (int i = 0; i < kCameras; ++i) {
        mounts << QStringLiteral("cam%1main=%2,640x480").arg(i).arg(QLatin1String(patterns[i]));
        mounts << QStringLiteral("cam%1sub=%2,320x240").arg(i).arg(QLatin1String(patterns[i]));
    }
    QProcess server;
    const quint16 port = bench::startTestServer(server, fps, mounts, QStringLiteral("digest"));
    if (!port) {
        bench::verdict().fail(
            "layout_switch",
            QString::asprintf("the RTSP test server did not start\n").trimmed().toStdString());
        return bench::verdict().exitCode();
    }

    // Cameras A-D in slots 0-3 of four tiles; A alone in slot 0 of one tile.
    PersistedState state;
    LayoutAssignments four { LayoutSelection::four(), {}, {} };
    QMap<QString, QString> passwords;
    for (int i = 0; i < kCameras; ++i) {
        CameraConfig camera;
        camera.id = cameraID(i);
        camera.name = QString(QLatin1Char('A' + i));
        camera.host = QStringLiteral("127.0.0.1");
        camera.port = port;
        camera.username = QStringLiteral("admin");
        camera.transport
            = DirectRTSP { QStringLiteral("cam%1main").arg(i), QStringLiteral("cam%1sub").arg(i) };
        state.cameras.append(camera);
        four.slots.insert(i, camera.id);
        passwords.insert(uuidText(camera.id), QStringLiteral("secret"));
    }
    const LayoutSelection one = LayoutSelection::standard(GridLayout::one);
    state.layoutAssignments = { four, { one, { { 0, cameraID(0) } }, {} } };
    auto settings = std::make_shared<MemoryKeyValueStore>();
    settings->set(encodePersistedState(state), SettingsStore::stateKey());

    FrameClock frames;
    AppModelServices services;
    services.sourceFactory = LiveSourceFactory::standard();
    services.detectionDefaults = std::make_shared<MemoryKeyValueStore>();
    auto model
        = std::make_unique<AppModel>(std::make_shared<MemoryCredentialStore>(passwords),
                                     std::make_shared<SettingsStore>(settings), false, std::move(services));

    // Every source gets a sink, as a tile would give it; the generations seen so far tell
    // reconnections apart from streams that simply went on.
    std::map<VideoCameraSource *, qint64> generations;
    auto attach = [&] {
        for (auto it = model->live().sources().cbegin(); it != model->live().sources().cend(); ++it)
            it.value()->setFrameSink(frames.sinkFor(it.key()));
    };
    QObject::connect(&model->live(), &LiveView::sourcesChanged, model.get(), attach);
    attach();
    auto countReconnections = [&] {
        int count = 0;
        std::map<VideoCameraSource *, qint64> now;
        for (VideoCameraSource *source : model->live().sources()) {
            now[source] = source->connectionGeneration();
            const auto before = generations.find(source);
            count += int(before == generations.end() ? source->connectionGeneration()
                                                     : source->connectionGeneration() - before->second);
        }
        generations = std::move(now);
        return count;
    };

    auto wanted = [&] {
        std::map<QUuid, int> widths;
        const int cells = int(model->layouts().gridShape().cells.size());
        for (int slot = 0; slot < cells; ++slot) {
            if (const auto camera = model->layouts().cameraForSlot(slot)) {
                const bool main = cells == 1 || model->live().focusedSlot() == slot;
                widths[camera->id] = main ? kMainWidth : kSubWidth;
            }
        }
        return widths;
    };

    frames.mark(wanted());
    if (!waitUntil([&] { return frames.complete(); }, std::chrono::seconds(60))) {
        bench::verdict().fail(
            "layout_switch",
            QString::asprintf("the four tiles never showed a frame\n").trimmed().toStdString());
        return bench::verdict().exitCode();
    }
    countReconnections();

    struct Step
    {
        const char *name;
        std::function<void()> act;
    };
    const std::vector<Step> steps {
        { "4 tiles -> 1 tile", [&] { model->layouts().setLayout(one); } },
        { "1 tile -> 4 tiles", [&] { model->layouts().setLayout(LayoutSelection::four()); } },
        { "focus slot 1", [&] { model->live().setFocusedSlot(1); } },
        { "leave focus", [&] { model->live().setFocusedSlot(std::nullopt); } },
    };
    std::vector<SwitchStats> stats(steps.size());
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < steps.size(); ++i) {
            // Let the previous switch settle, so each measurement starts from running streams.
            waitUntil([] { return false; }, std::chrono::milliseconds(500));
            countReconnections();
            frames.mark({});
            const auto switched = Steady::now();
            steps[i].act();
            frames.mark(wanted(), switched);
            if (!waitUntil([&] { return frames.complete(); }, std::chrono::seconds(30))) {
                bench::verdict().fail(
                    "layout_switch",
                    QString::asprintf("%s: a tile showed no clean frame within 30 s\n", steps[i].name)
                        .trimmed()
                        .toStdString());
                return bench::verdict().exitCode();
            }
            waitUntil([] { return false; }, std::chrono::milliseconds(300));
            stats[i].reconnections.push_back(countReconnections());
            const auto arrivals = frames.arrivals();
            const int cells = int(model->layouts().gridShape().cells.size());
            for (int slot = 0; slot < cells; ++slot) {
                if (const auto camera = model->layouts().cameraForSlot(slot))
                    stats[i].cleanFrameMs[slot].push_back(arrivals.at(camera->id));
            }
        }
    }

    std::printf(
        "layout switches against the GStreamer RTSP server, %d rounds, %d fps, key frame every %d frames\n",
        rounds, fps, fps * 2);
    for (size_t i = 0; i < steps.size(); ++i)
        print(steps[i].name, stats[i]);

    model.reset();
    waitUntil([] { return false; }, std::chrono::milliseconds(200));
    server.terminate();
    server.waitForFinished(5000);
    return bench::verdict().exitCode();
}

// The playback model's own costs, headless, over a recorder in memory (no network): the
// recording-day calendar answered from the shared cache and on a miss, and the merged event
// list of four cameras with 10,000 events each, rebuilt once per change, with the next/previous
// search over it. The recorder-bound figures (day load, seeks, speeds, a prefetch of real
// recorders) need the recorder backends and are measured with them.
//
//   playback_bench [rounds]
//
// Exit status as in Verdict.h: an event list short of its events fails the run (its rebuild
// would time less work). With DAZE_BENCH_BREAK=1 no camera is selected, so the list is empty.

#include "App/PlaybackModel.h"
#include "Storage/MemoryCredentialStore.h"
#include "Storage/MemoryKeyValueStore.h"
#include "Verdict.h"
#include "support/RunTask.h"

#include <QCoreApplication>
#include <QRandomGenerator>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using namespace daze;
using namespace daze::test;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kCameras = 4;
constexpr int kEventsPerCamera = 10'000;

// A recorder that answers at once from memory, so only the model's own work is timed.
class MemoryEngine final : public PlaybackEngine
{
public:
    explicit MemoryEngine(QObject *parent = nullptr)
        : PlaybackEngine(parent)
        , m_sources(this)
    { }
    void setOnPositionChange(PositionHandler) override { }
    NVRPlaybackChannelSource *channelSource(int channel) override { return m_sources.obtain(channel); }
    void removeChannelSource(int channel) override { m_sources.remove(channel); }
    void setActiveChannels(QSet<int>) override { }
    void stop() override { }
    void seek(QDateTime) override { }
    void pause() override { }
    void resume() override { }
    void setPlaybackRate(double) override { }

private:
    PlaybackChannelSources m_sources;
};

class MemoryBackend final : public PlaybackBackend
{
public:
    QHash<int, QSet<int>> daysByMonth;
    QHash<QUuid, QList<PlaybackEvent>> eventsByCamera;
    QHash<QUuid, int> channelsByCamera;

    QCoro::Task<QTimeZone> prepare() override { co_return QTimeZone::utc(); }
    QCoro::Task<QSet<int>> recordingDays(int year, int month, QTimeZone) override
    {
        co_return daysByMonth.value(year * 100 + month);
    }
    QCoro::Task<QList<PlaybackSegment>> segments(CameraConfig, quint32, quint32) override
    {
        co_return QList<PlaybackSegment> {};
    }
    QCoro::Task<QList<PlaybackEvent>> events(CameraConfig camera, quint32, quint32) override
    {
        co_return eventsByCamera.value(camera.id);
    }
    QCoro::Task<std::optional<QByteArray>> snapshot(CameraConfig, PlaybackEvent,
                                                    std::shared_ptr<const Cancellation>) override
    {
        co_return std::nullopt;
    }
    std::unique_ptr<PlaybackEngine> makeEngine(quint32, quint32, quint32) override
    {
        return std::make_unique<MemoryEngine>();
    }
    std::optional<int> channel(const CameraConfig &camera) const override
    {
        const auto found = channelsByCamera.constFind(camera.id);
        return found == channelsByCamera.constEnd() ? std::nullopt : std::optional<int>(*found);
    }
    void teardown() override { }
};

double micros(Steady::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

struct Figures
{
    std::vector<double> samples;
    void add(double us) { samples.push_back(us); }
    // Prints the figure; its p95 in microseconds.
    double print(const char *what)
    {
        std::sort(samples.begin(), samples.end());
        const auto at
            = [&](double q) { return samples[std::min(samples.size() - 1, size_t(q * samples.size()))]; };
        std::printf("%-44s n=%-5zu median %10.1f us   p95 %10.1f us   max %10.1f us\n", what, samples.size(),
                    at(0.5), at(0.95), samples.back());
        return at(0.95);
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 2 || (argc == 2 && atoi(argv[1]) < 1))
        bench::usage("playback_bench [rounds]");
    const int rounds = argc > 1 ? atoi(argv[1]) : 50;

    QList<CameraConfig> cameras;
    for (int i = 0; i < kCameras; ++i) {
        CameraConfig camera;
        camera.id = QUuid::createUuid();
        camera.name = QStringLiteral("C%1").arg(i);
        camera.host = QStringLiteral("127.0.0.1");
        camera.port = 88;
        camera.transport = NVRChannelIndex { i };
        cameras.append(camera);
    }
    auto store = std::make_shared<MemoryCredentialStore>();
    for (const CameraConfig &camera : cameras)
        (void)store->setPassword(QStringLiteral("pw"), camera.id);

    const QDate today = QDateTime::currentDateTimeUtc().date();
    const quint32 dayStart = quint32(today.startOfDay(QTimeZone::utc()).toSecsSinceEpoch());
    PlaybackModel::Services services;
    services.defaults = std::make_shared<MemoryKeyValueStore>();
    services.makeBackend = [&](const PlaybackModel::Group &, const QString &) {
        auto backend = std::make_shared<MemoryBackend>();
        QRandomGenerator random(7);
        for (int i = 0; i < kCameras; ++i) {
            backend->channelsByCamera.insert(cameras[i].id, i);
            QList<PlaybackEvent> events;
            for (int n = 0; n < kEventsPerCamera; ++n) {
                PlaybackEvent event;
                event.kind = kAllPlaybackEventKinds[random.bounded(6)];
                event.start = dayStart + random.bounded(86'400);
                event.id = n;
                events.append(event);
            }
            // In time order, as recorders list them.
            std::stable_sort(
                events.begin(), events.end(),
                [](const PlaybackEvent &a, const PlaybackEvent &b) { return a.start < b.start; });
            backend->eventsByCamera.insert(cameras[i].id, events);
        }
        for (int m = 1; m <= 12; ++m)
            backend->daysByMonth.insert(today.year() * 100 + m, { 1, 2, 3 });
        return backend;
    };
    PlaybackModel model(cameras, store, services);
    model.start();
    if (!bench::breakOnPurpose())
        for (const CameraConfig &camera : cameras)
            model.toggleCamera(camera.id);
    if (model.eventList().size() != kCameras * kEventsPerCamera) {
        bench::verdict().fail("event list",
                              "it holds " + std::to_string(model.eventList().size()) + " of "
                                  + std::to_string(kCameras * kEventsPerCamera) + " events");
        return bench::verdict().exitCode();
    }
    std::printf("event list: %lld events of %d cameras\n", qlonglong(model.eventList().size()), kCameras);

    Figures rebuild;
    const QSet<PlaybackEvent::Kind> all = model.shownEventKinds();
    for (int r = 0; r < rounds; ++r) {
        // Each change of the shown kinds builds the merged, sorted list once.
        QSet<PlaybackEvent::Kind> fewer = all;
        fewer.remove(kAllPlaybackEventKinds[r % 6]);
        model.setShownEventKinds(fewer);
        const auto begin = Steady::now();
        model.setShownEventKinds(all);
        rebuild.add(micros(Steady::now() - begin));
    }
    if (rebuild.print("event list rebuild (40,000 events)") > 16'000)
        bench::verdict().miss("rebuild per change", "p95 over 16 ms");

    Figures reads;
    for (int r = 0; r < rounds; ++r) {
        const auto begin = Steady::now();
        const qsizetype size = model.eventList().size();
        reads.add(micros(Steady::now() - begin));
        Q_UNUSED(size);
    }
    reads.print("event list read (per redraw)");

    Figures search;
    QRandomGenerator random(11);
    for (int r = 0; r < rounds; ++r) {
        const double from = random.bounded(86'400);
        const auto begin = Steady::now();
        (void)model.event(from, r % 2 == 0);
        search.add(micros(Steady::now() - begin));
    }
    if (search.print("next/previous event search (40,000 events)") > 16'000)
        bench::verdict().miss("next/previous search", "p95 over 16 ms");

    Figures uncached;
    Figures cached;
    for (int r = 0; r < rounds; ++r) {
        PlaybackModel::calendarCache().clear();
        const int month = 1 + r % 12;
        auto begin = Steady::now();
        runTask(model.recordingDays(today.year(), month));
        uncached.add(micros(Steady::now() - begin));
        begin = Steady::now();
        runTask(model.recordingDays(today.year(), month));
        cached.add(micros(Steady::now() - begin));
    }
    cached.print("calendar month, cached");
    uncached.print("calendar month, recorder in memory (model only)");
    return bench::verdict().exitCode();
}

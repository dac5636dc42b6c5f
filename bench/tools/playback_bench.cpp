// The playback model's own costs, headless, over the fake recorder (no network): the
// recording-day calendar answered from the shared cache and on a miss, and the merged event
// list of four cameras with 10,000 events each, rebuilt once per change, with the next/previous
// search over it. The recorder-bound figures (day load, seeks, speeds, a prefetch of real
// recorders) need the recorder backends and are measured with them.
//
//   playback_bench [rounds]

#include "App/PlaybackModel.h"
#include "Storage/MemoryCredentialStore.h"
#include "Storage/MemoryKeyValueStore.h"
#include "support/FakePlayback.h"
#include "support/RunTask.h"

#include <QCoreApplication>
#include <QRandomGenerator>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace daze;
using namespace daze::test;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kCameras = 4;
constexpr int kEventsPerCamera = 10'000;

double micros(Steady::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

struct Figures
{
    std::vector<double> samples;
    void add(double us) { samples.push_back(us); }
    void print(const char *what)
    {
        std::sort(samples.begin(), samples.end());
        const auto at
            = [&](double q) { return samples[std::min(samples.size() - 1, size_t(q * samples.size()))]; };
        std::printf("%-44s n=%-5zu median %10.1f us   p95 %10.1f us   max %10.1f us\n", what, samples.size(),
                    at(0.5), at(0.95), samples.back());
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 50;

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
        auto backend = std::make_shared<FakePlaybackBackend>();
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
            backend->eventsByCamera.insert(cameras[i].id, events);
        }
        for (int m = 1; m <= 12; ++m)
            backend->daysByMonth.insert(today.year() * 100 + m, { 1, 2, 3 });
        return backend;
    };
    PlaybackModel model(cameras, store, services);
    model.start();
    for (const CameraConfig &camera : cameras)
        model.toggleCamera(camera.id);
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
    rebuild.print("event list rebuild (40,000 events)");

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
    search.print("next/previous event search (40,000 events)");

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
    uncached.print("calendar month, fake recorder (model only)");
    return 0;
}

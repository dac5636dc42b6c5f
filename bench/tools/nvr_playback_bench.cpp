// Foscam NVR playback of four channels from the recorder simulator (tests/peers/foscam_nvr.py,
// its playback role; "--big" for its 1280x720 recordings), as the playback screen meets it.
//
//   seek     time from seek() to a decoded picture of the sought second in every tile (a picture
//            still decoding from before the seek is not it), over N seeks to different
//            hours of the day (each target played once beforehand, so the simulator's encoder
//            is out of the figure), with each seek's first picture per tile; the anchor is the
//            first open of a fresh engine
//   pace     per rate (1, 8, 16, 32): pictures decoded per channel against those the recording
//            holds for the time played, and the spread of picture arrival against the
//            recording's own spacing (p50, p99 of |error|); from 16x, where the engine decodes
//            key frames only, against the key frames the recording holds (one a second). The
//            stretch played is made by the simulator first (its encoder is slower than 32x).
//   shot     four VideoSurfaces in a window, a seek while paused, the window grabbed to PATH;
//            prints the second each tile shows next to the engine's position
//
//   nvr_playback_bench [--only seek,pace] [--seeks 10] [--seconds 8] [--big] [--shot PATH]
//
// Exit status as in Verdict.h: a seek or open that timed out, or a rate at which fewer than
// 95 % of the recording's pictures (from 16x: its key frames) were decoded, fails its case (no
// figure). With
// DAZE_BENCH_BREAK=1 the login goes to a closed port.
#include "Protocols/NVR/NVRControlConnection.h"
#include "Streaming/NVRPlaybackMultiplexer.h"
#include "Streaming/PlaybackEngine.h"
#include "TestServer.h"
#include "UI/LiveGrid/VideoSurface.h"
#include "Verdict.h"
#include "support/PeerProcess.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QWidget>

#include <QCoroTask>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace daze;
using namespace std::chrono_literals;
using daze::bench::spinFor;
using daze::bench::waitUntil;

namespace {

constexpr quint32 kDayStart = 1'765'670'400; // 2025-12-14 00:00:00 UTC
constexpr quint32 kDayEnd = kDayStart + 86'399;
const QSet<int> kChannels { 0, 1, 2, 3 };
// The simulator's recordings (its small and big sizes): 25 pictures a second, a key frame every
// second.
constexpr double kPicturesPerSecond = 25;
constexpr double kKeyFrameEverySeconds = 1;

std::shared_ptr<NVRControlConnection> g_control;
quint16 g_port = 0;
test::PeerProcess *g_recorder = nullptr;
const char *g_size = "small";

// Has the simulator make the recordings of a stretch before it is played: it encodes a 10 s
// chunk in about half a second of a core, slower than 32x, so a stretch it has not made
// before would measure its encoder, not the engine.
bool warm(quint32 start, int seconds)
{
    g_recorder->process().write(
        QStringLiteral("pbwarm %1 %2 %3\n").arg(start).arg(seconds).arg(QLatin1String(g_size)).toUtf8());
    return g_recorder->waitForLine(QStringLiteral("PBWARM done"), 600s).has_value();
}

// A closed engine takes its control connection down with it (the recorder ends the session):
// each engine logs in again when it finds it unusable, as the application's backend does.
QCoro::Task<std::shared_ptr<NVRControlConnection>> relogin()
{
    QCoro::Task<std::shared_ptr<NVRControlConnection>> opening = NVRControlConnection::open(
        QStringLiteral("127.0.0.1"), g_port, QStringLiteral("admin"), QStringLiteral("secret"));
    g_control = co_await std::move(opening);
    co_return g_control;
}

QCoro::Task<> login(quint16 port)
{
    try {
        QCoro::Task<std::shared_ptr<NVRControlConnection>> opening = NVRControlConnection::open(
            QStringLiteral("127.0.0.1"), port, QStringLiteral("admin"), QStringLiteral("secret"));
        g_control = co_await std::move(opening);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "login: %s\n", error.what());
    }
}

double nowSeconds()
{
    return std::chrono::duration<double>(MonotonicClock::now().time_since_epoch()).count();
}

// The second of the day a small recording's picture shows in its bit blocks; -1 for another size.
int secondIn(const VideoFrame &frame)
{
    if (frame.isNull() || frame.width() != 320)
        return -1;
    int second = 0;
    for (int bit = 0; bit < 20; ++bit) {
        if (frame.picture->data[0][8 * frame.picture->linesize[0] + bit * 16 + 8] > 128)
            second |= 1 << bit;
    }
    return second;
}

// Arrival times of the decoded pictures of one channel (seconds on the monotonic clock).
struct Arrivals
{
    std::mutex lock;
    std::vector<double> times;
    // The first arrival of a picture of the awaited second (or of any picture where the
    // recording carries no second), so a picture still decoding from before a seek is not it.
    int awaitedSecond = -1;
    std::optional<double> awaitedAt;
    void clear(int awaited = -1)
    {
        std::lock_guard guard(lock);
        times.clear();
        awaitedSecond = awaited;
        awaitedAt.reset();
    }
    void add(const VideoFrame &frame)
    {
        const double now = nowSeconds();
        const int second = secondIn(frame);
        std::lock_guard guard(lock);
        times.push_back(now);
        if (!awaitedAt && (second < 0 || (second >= awaitedSecond && second < awaitedSecond + 2)))
            awaitedAt = now;
    }
    std::vector<double> take()
    {
        std::lock_guard guard(lock);
        return times;
    }
    std::optional<double> reached()
    {
        std::lock_guard guard(lock);
        return awaitedAt;
    }
};

struct Engine
{
    std::unique_ptr<NVRPlaybackMultiplexer> mux;
    std::vector<std::shared_ptr<Arrivals>> arrivals;

    explicit Engine(quint32 initialSeek)
    {
        mux = std::make_unique<NVRPlaybackMultiplexer>(g_control, relogin, kDayStart, kDayEnd, initialSeek);
        for (const int channel : kChannels) {
            auto record = std::make_shared<Arrivals>();
            arrivals.push_back(record);
            mux->channelSource(channel)->setFrameSink(
                [record](const VideoFrame &frame) { record->add(frame); });
        }
    }
    ~Engine()
    {
        mux->stop();
        waitUntil([] { return NVRPlaybackMultiplexer::lastClose()->isDone(); }, 10s);
    }
    bool allLive()
    {
        for (const int channel : kChannels) {
            if (!mux->channelSource(channel)->status().isLive())
                return false;
        }
        return true;
    }
    void setAllConnecting()
    {
        for (const int channel : kChannels)
            mux->channelSource(channel)->setStatus(SourceStatus::connecting());
    }
};

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(std::ceil(p * double(values.size()))) - 1)];
}

// False when a figure could not be taken (a FAILED line says why).
bool seekBench(int seeks)
{
    std::vector<quint32> targets;
    for (int i = 0; i < seeks; ++i)
        targets.push_back(kDayStart + quint32(3600 * (1 + i % 22) + 17 * i % 50));
    {
        Engine anchor(kDayStart + 3 * 3600);
        QElapsedTimer timer;
        timer.start();
        anchor.mux->setActiveChannels(kChannels);
        if (!waitUntil([&] { return anchor.allLive(); }, 60s)) {
            bench::verdict().fail("seek anchor",
                                  "the bare open showed no picture in all four tiles within 60 s");
            return false;
        }
        std::printf("seek anchor: bare open to a picture in all four tiles %.3f s\n",
                    timer.nsecsElapsed() / 1e9);
    }
    Engine engine(kDayStart);
    engine.mux->setActiveChannels(kChannels);
    if (!waitUntil([&] { return engine.allLive(); }, 60s)) {
        bench::verdict().fail("seek", "the four channels showed no picture within 60 s of opening");
        return false;
    }
    // Warm-up: the simulator encodes each target's recording once.
    for (const quint32 target : targets) {
        engine.setAllConnecting();
        engine.mux->seek(QDateTime::fromSecsSinceEpoch(target, Qt::UTC));
        waitUntil([&] { return engine.allLive(); }, 60s);
    }
    std::vector<double> times;
    int lost = 0;
    for (const quint32 target : targets) {
        engine.setAllConnecting();
        for (auto &record : engine.arrivals)
            record->clear(int((target - kDayStart) % 86'400));
        const double began = nowSeconds();
        const auto reachedAll = [&] {
            return std::all_of(
                engine.arrivals.begin(), engine.arrivals.end(),
                [](const std::shared_ptr<Arrivals> &record) { return record->reached().has_value(); });
        };
        engine.mux->seek(QDateTime::fromSecsSinceEpoch(target, Qt::UTC));
        if (waitUntil(reachedAll, 60s)) {
            std::string tiles;
            double last = 0;
            for (auto &record : engine.arrivals) {
                const double at = *record->reached() - began;
                last = std::max(last, at);
                char one[24];
                std::snprintf(one, sizeof one, " %.3f", at);
                tiles += one;
            }
            times.push_back(last);
            std::printf("seek to second %u of the day: %.3f s, first picture per tile (s)%s\n",
                        target - kDayStart, times.back(), tiles.c_str());
        } else {
            ++lost;
        }
    }
    // A timed-out seek left out would make the figure better than what was seen.
    if (lost > 0 || times.empty()) {
        bench::verdict().fail("seek",
                              std::to_string(lost) + " of " + std::to_string(seeks)
                                  + " seeks reached no picture in every tile within 60 s");
        return false;
    }
    std::printf("seek to a picture in every tile over %zu seeks: p50 %.3f s, p95 %.3f s, max %.3f s\n",
                times.size(), percentile(times, 0.5), percentile(times, 0.95), percentile(times, 1.0));
    return true;
}

bool paceBench(int seconds)
{
    constexpr quint32 kFrom = kDayStart + 5 * 3600;
    // The fastest rate plays the longest stretch: the time to the first pictures, the second
    // before the count and the counted seconds, with room to spare.
    if (!warm(kFrom, 32 * (seconds + 4))) {
        bench::verdict().fail("pace", "the simulator did not make the recordings to be played within 600 s");
        return false;
    }
    bool ok = true;
    for (const double rate : { 1.0, 8.0, 16.0, 32.0 }) {
        // From 16x the engine decodes key frames only (by design): then the pictures it should
        // show are the key frames the recording holds for the time played, one a second here.
        const bool keyFramesOnly = PlaybackChannelSources::keyFramesOnlyAt(rate);
        const double perSecond = keyFramesOnly ? 1.0 / kKeyFrameEverySeconds : kPicturesPerSecond;
        const char *pictures = keyFramesOnly ? "key frames" : "pictures";
        char what[48];
        std::snprintf(what, sizeof what, "%s decoded at %gx", pictures, rate);
        Engine engine(kFrom);
        engine.mux->setPlaybackRate(rate);
        engine.mux->setActiveChannels(kChannels);
        if (!waitUntil([&] { return engine.allLive(); }, 60s)) {
            bench::verdict().fail(what, "the four channels showed no picture within 60 s of opening");
            ok = false;
            continue;
        }
        spinFor(1s);
        for (auto &record : engine.arrivals)
            record->clear();
        const quint32 from = engine.mux->seekTarget();
        spinFor(std::chrono::seconds(seconds));
        const quint32 to = engine.mux->seekTarget();
        const double held = perSecond * double(to - from) * double(kChannels.size());
        double decoded = 0;
        std::vector<double> errors;
        for (auto &record : engine.arrivals) {
            const std::vector<double> times = record->take();
            decoded += double(times.size());
            if (times.size() < 2)
                continue;
            // Pictures 1 / perSecond apart in recorded time, at the rate: each one's distance
            // from the straight line through the first.
            std::vector<double> offsets;
            for (size_t i = 0; i < times.size(); ++i)
                offsets.push_back(times[i] - times[0] - double(i) / perSecond / rate);
            const double median = percentile(offsets, 0.5);
            for (const double offset : offsets)
                errors.push_back(std::fabs(offset - median) * 1000);
        }
        if (held <= 0 || decoded < 0.95 * held) {
            char why[120];
            std::snprintf(why, sizeof why, "%s lost: %.0f of %.0f the recording holds were decoded", pictures,
                          decoded, held);
            bench::verdict().fail(what, why);
            ok = false;
            continue;
        }
        std::printf("pace %gx: %.0f of %.0f %s decoded (%.1f %%), arrival error p50 %.2f ms, p99 %.2f ms"
                    " (one %s is %.2f ms)\n",
                    rate, decoded, held, pictures, 100 * decoded / held, percentile(errors, 0.5),
                    percentile(errors, 0.99), keyFramesOnly ? "key frame" : "picture",
                    1000 / perSecond / rate);
    }
    return ok;
}

int secondShown(const VideoCameraSource &source)
{
    const std::optional<VideoFrame> frame = source.latestFrame();
    return frame ? secondIn(*frame) : -1;
}

int shot(const QString &path)
{
    const quint32 target = kDayStart + 13 * 3600 + 37 * 60 + 21;
    Engine engine(kDayStart);
    QWidget window;
    window.resize(1280, 720);
    auto *grid = new QGridLayout(&window);
    grid->setSpacing(2);
    grid->setContentsMargins(0, 0, 0, 0);
    for (const int channel : kChannels) {
        auto *surface = new VideoSurface(&window);
        grid->addWidget(surface, channel / 2, channel % 2);
        surface->attach(engine.mux->channelSource(channel));
    }
    window.show();
    engine.mux->pause();
    engine.mux->seek(QDateTime::fromSecsSinceEpoch(target, Qt::UTC));
    engine.mux->setActiveChannels(kChannels);
    const bool live = waitUntil([&] { return engine.allLive(); }, 60s);
    spinFor(1s);
    window.grab().save(path);
    QStringList shown;
    bool match = live;
    for (const int channel : kChannels) {
        const int second = secondShown(*engine.mux->channelSource(channel));
        shown << QString::number(second);
        match = match && second == int(engine.mux->seekTarget() % 86'400);
    }
    std::printf(
        "SHOT position=%s seconds=%s %s\n",
        qPrintable(QDateTime::fromSecsSinceEpoch(engine.mux->seekTarget(), Qt::UTC).toString(Qt::ISODate)),
        qPrintable(shown.join(u',')), match ? "match" : "MISMATCH");
    return match ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // Each figure goes out as it is taken: a run stopped later keeps what it measured.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QStringList only { QStringLiteral("seek"), QStringLiteral("pace") };
    int seeks = 10;
    int seconds = 8;
    bool big = false;
    QString shotPath;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString &key = args[i];
        const QString value = i + 1 < args.size() ? args[i + 1] : QString();
        if (key == u"--big") {
            big = true;
            continue;
        }
        if (key == u"--only")
            only = value.split(u',');
        else if (key == u"--seeks")
            seeks = value.toInt();
        else if (key == u"--seconds")
            seconds = value.toInt();
        else if (key == u"--shot")
            shotPath = value;
        else
            bench::usage(
                "nvr_playback_bench [--only seek,pace] [--seeks N] [--seconds S] [--big] [--shot PATH]");
        ++i;
    }
    test::PeerProcess recorder;
    QStringList recorderArgs { test::peerScript(QStringLiteral("foscam_nvr.py")) };
    if (big && shotPath.isEmpty())
        recorderArgs << QStringLiteral("--fault") << QStringLiteral("pb-big@PBACK");
    // The first start on a machine makes the recordings' first pictures before READY.
    const std::optional<QString> ready
        = recorder.start(test::systemPython(), recorderArgs, QStringLiteral("READY"), 120s);
    const quint16 recorderPort
        = ready ? quint16(test::PeerProcess::field(*ready, QStringLiteral("port")).toUInt()) : 0;
    if (recorderPort == 0) {
        bench::verdict().fail("simulator", "the NVR simulator did not start");
        return bench::verdict().exitCode();
    }
    g_recorder = &recorder;
    g_size = big && shotPath.isEmpty() ? "big" : "small";
    bool loggedIn = false;
    g_port = bench::portOrClosed(recorderPort);
    QCoro::connect(login(g_port), &app, [&] { loggedIn = true; });
    waitUntil([&] { return loggedIn; }, 30s);
    if (!g_control) {
        bench::verdict().fail("simulator", "no login at the simulator");
        return bench::verdict().exitCode();
    }
    int status = 0;
    if (!shotPath.isEmpty()) {
        status = shot(shotPath);
    } else {
        if (only.contains(u"seek"))
            seekBench(seeks);
        if (only.contains(u"pace"))
            paceBench(seconds);
        status = bench::verdict().exitCode();
    }
    g_control.reset();
    return status;
}

// Lumora NVR recorded playback against the simulator (tests/peers/lumora_nvr.py --playback),
// through LumoraNVRPlaybackEngine and the recorded-channel source with real decoding:
//
//   seek      time from seek() to the first shown picture of every camera, for 1 and 4 cameras,
//             beside `ffmpeg -rtsp_transport tcp -analyzeduration 0 -probesize 32` decoding the
//             same `?start=`
//             playback address the engine plays, timed from its first connection attempt to its
//             first decoded picture (its own log lines), so its process start-up is no part of it
//             (a fresh connection each time, as the first seek of a session is)
//   speed     time from setPlaybackRate(8) to the first picture shown at the new speed, with the
//             server keeping its stream ("in place") against one that restarts it
//   position  error of the reported position against the recording time the server paces
//             (start + elapsed × speed), sampled every 0.25 s for --seconds, at 1× and 8×
//   memory    resident memory every minute while one camera plays at 8× for --minutes
//
//   lumora_playback_bench [--only seek,speed,position,memory] [--seeks 10] [--seconds 20]
//                         [--minutes 30]
//
// Figures are medians and 95th percentiles over the runs on this machine; a busy machine moves
// both sides of each comparison. Exit status as in Verdict.h: a seek or speed change that showed
// no picture within 30 s fails its case (no figure). With DAZE_BENCH_BREAK=1 the engine
// connects to a closed port.

#include "Base/Clock.h"
#include "Base/MemoryLog.h"
#include "FfmpegFirstPicture.h"
#include "Streaming/LumoraNVRPlaybackEngine.h"
#include "TestServer.h"
#include "Verdict.h"
#include "support/PeerProcess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>

#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

using namespace daze;
using namespace std::chrono_literals;
using daze::bench::ffmpegFirstPicture;
using daze::bench::spinFor;
using daze::bench::waitUntil;

namespace {

constexpr quint32 kRecordingStart = 1717977600;
constexpr quint32 kDayEnd = kRecordingStart + 86399;

struct Simulator
{
    test::PeerProcess peer;
    quint16 port = 0;
    QString fingerprint;

    bool start(QStringList flags)
    {
        flags.prepend(QStringLiteral("--playback"));
        flags.prepend(test::peerScript(QStringLiteral("lumora_nvr.py")));
        const auto ready = peer.start(test::systemPython(), flags, QStringLiteral("READY"), 60s);
        if (!ready)
            return false;
        fingerprint = test::PeerProcess::field(*ready, QStringLiteral("fingerprint"));
        const auto playback = peer.waitForLine(QStringLiteral("PLAYBACK"), 60s);
        if (playback)
            port = quint16(test::PeerProcess::field(*playback, QStringLiteral("port")).toUInt());
        QObject::connect(&peer.process(), &QProcess::readyReadStandardOutput, &peer.process(),
                         [this] { peer.process().readAllStandardOutput(); });
        return port != 0;
    }

    std::unique_ptr<LumoraNVRPlaybackEngine> engine(int cameras)
    {
        QHash<int, LumoraNVRChannel> map;
        for (int i = 0; i < cameras; ++i)
            map.insert(i, LumoraNVRChannel { QStringLiteral("cam3"), 0, fingerprint, false });
        return std::make_unique<LumoraNVRPlaybackEngine>(
            QStringLiteral("127.0.0.1"), bench::portOrClosed(port), QStringLiteral("admin"),
            QStringLiteral("device-token"), fingerprint, map, kRecordingStart, kDayEnd, kRecordingStart + 100,
            Clock::system());
    }
};

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size() - 1) + 0.5))];
}

// The figure, or a failure of its case when a run timed out or there was none.
void print(const char *what, const std::vector<double> &ms, int lost = 0)
{
    if (lost > 0 || ms.empty()) {
        bench::verdict().fail(what,
                              lost ? std::to_string(lost) + " run(s) showed no picture within 30 s"
                                   : std::string("no samples"));
        return;
    }
    std::printf("%-44s median %8.1f ms   p95 %8.1f ms   (n=%zu)\n", what, percentile(ms, 0.5),
                percentile(ms, 0.95), ms.size());
}

// Counts shown pictures per source from the frame sink.
struct Counters
{
    std::vector<std::shared_ptr<std::atomic<int>>> shown;

    void attach(LumoraNVRPlaybackEngine &engine, int cameras)
    {
        for (int i = 0; i < cameras; ++i) {
            auto counter = std::make_shared<std::atomic<int>>(0);
            shown.push_back(counter);
            engine.channelSource(i)->setFrameSink([counter](const VideoFrame &) { ++*counter; });
        }
    }
    std::vector<int> snapshot() const
    {
        std::vector<int> out;
        for (const auto &c : shown)
            out.push_back(c->load());
        return out;
    }
    bool allPast(const std::vector<int> &before) const
    {
        for (std::size_t i = 0; i < shown.size(); ++i) {
            if (shown[i]->load() <= before[i])
                return false;
        }
        return true;
    }
};

void seekBench(Simulator &sim, int seeks)
{
    for (int cameras : { 1, 4 }) {
        std::vector<double> times;
        int lost = 0;
        for (int run = 0; run < seeks; ++run) {
            auto engine = sim.engine(cameras);
            Counters counters;
            counters.attach(*engine, cameras);
            QSet<int> all;
            for (int i = 0; i < cameras; ++i)
                all.insert(i);
            const auto before = counters.snapshot();
            QElapsedTimer timer;
            timer.start();
            engine->setActiveChannels(all);
            engine->seek(QDateTime::fromSecsSinceEpoch(kRecordingStart + 1000 + 10 * run, Qt::UTC));
            const bool shown = waitUntil([&] { return counters.allPast(before); }, 30s);
            if (shown)
                times.push_back(double(timer.nsecsElapsed()) / 1e6);
            engine->stop();
            spinFor(200ms);
            if (!shown) {
                ++lost;
                break; // one seek without a picture fails the case: no need to wait out the others
            }
        }
        print(cameras == 1 ? "seek to first picture, 1 camera" : "seek to first picture, 4 cameras", times,
              lost);
    }
    // The anchor: ffmpeg on the address the engine plays for that seek.
    std::vector<double> anchor;
    int lost = 0;
    for (int run = 0; run < seeks && !lost; ++run) {
        const QString url
            = QStringLiteral("rtsps://admin:device-token@127.0.0.1:%1/playback/cam3/main?start=%2")
                  .arg(sim.port)
                  .arg(kRecordingStart + 1000 + 10 * run);
        if (const auto ms = ffmpegFirstPicture(url))
            anchor.push_back(*ms);
        else
            ++lost;
    }
    print("ffmpeg first picture, same address", anchor, lost);
}

void speedBench(int seeks)
{
    for (const bool continues : { true, false }) {
        Simulator sim;
        if (!sim.start(continues ? QStringList {}
                                 : QStringList { QStringLiteral("--playback-no-continue") })) {
            bench::verdict().fail(continues ? "speed change, in place" : "speed change, restarted",
                                  "the simulator did not start");
            continue;
        }
        std::vector<double> times;
        int lost = 0;
        for (int run = 0; run < seeks; ++run) {
            auto engine = sim.engine(1);
            Counters counters;
            counters.attach(*engine, 1);
            engine->setActiveChannels({ 0 });
            engine->setPlaybackRate(2);
            bool shown = waitUntil([&] { return counters.snapshot()[0] > 5; }, 30s);
            const auto before = counters.snapshot();
            QElapsedTimer timer;
            timer.start();
            // 2 → 4 keeps the main stream (one camera below 8×), so the session changes speed.
            engine->setPlaybackRate(4);
            shown = shown && waitUntil([&] { return counters.allPast(before); }, 30s);
            if (shown)
                times.push_back(double(timer.nsecsElapsed()) / 1e6);
            engine->stop();
            spinFor(200ms);
            if (!shown) {
                ++lost;
                break;
            }
        }
        print(continues ? "speed change, in place" : "speed change, restarted", times, lost);
    }
}

void positionBench(Simulator &sim, int seconds)
{
    for (const double scale : { 1.0, 8.0 }) {
        auto engine = sim.engine(1);
        Counters counters;
        counters.attach(*engine, 1);
        engine->setPlaybackRate(scale);
        engine->setActiveChannels({ 0 });
        const double start = kRecordingStart + 20000; // a key frame: the stream starts exactly there
        engine->seek(QDateTime::fromSecsSinceEpoch(qint64(start), Qt::UTC));
        if (!waitUntil([&] { return counters.snapshot()[0] > 0; }, 30s)) {
            print(scale == 1 ? "position error at 1x" : "position error at 8x", {}, 1);
            engine->stop();
            continue;
        }
        auto *session = engine->session(0);
        QElapsedTimer timer;
        timer.start();
        const double first = session && session->position() ? *session->position() : start;
        std::vector<double> errors;
        while (timer.elapsed() < seconds * 1000) {
            spinFor(250ms);
            if (!session || !session->position())
                continue;
            const double expected = first + double(timer.nsecsElapsed()) / 1e9 * scale;
            errors.push_back(std::abs(*session->position() - expected) * 1000);
        }
        print(scale == 1 ? "position error at 1x" : "position error at 8x", errors);
        engine->stop();
        spinFor(200ms);
    }
}

long residentKiB()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void memoryBench(Simulator &sim, int minutes)
{
    auto engine = sim.engine(1);
    Counters counters;
    counters.attach(*engine, 1);
    engine->setPlaybackRate(8);
    engine->setActiveChannels({ 0 });
    for (int minute = 0; minute <= minutes; ++minute) {
        std::printf("memory at %2d min: %ld KiB resident, %d pictures shown\n", minute, residentKiB(),
                    counters.snapshot()[0]);
        std::fflush(stdout);
        if (minute < minutes)
            spinFor(60s);
    }
    engine->stop();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList only = { QStringLiteral("seek"), QStringLiteral("speed"), QStringLiteral("position") };
    int seeks = 10, seconds = 20, minutes = 30;
    const QStringList args = app.arguments();
    const char *usage
        = "lumora_playback_bench [--only seek,speed,position,memory] [--seeks N] [--seconds S] [--minutes M]";
    if (args.size() % 2 == 0)
        bench::usage(usage);
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == u"--only")
            only = args[i + 1].split(u',');
        else if (args[i] == u"--seeks")
            seeks = args[i + 1].toInt();
        else if (args[i] == u"--seconds")
            seconds = args[i + 1].toInt();
        else if (args[i] == u"--minutes")
            minutes = args[i + 1].toInt();
        else
            bench::usage(usage);
    }
    Simulator sim;
    if (!sim.start({})) {
        bench::verdict().fail("simulator", "the Lumora NVR simulator did not start");
        return bench::verdict().exitCode();
    }
    if (only.contains(u"seek"))
        seekBench(sim, seeks);
    if (only.contains(u"speed"))
        speedBench(seeks);
    if (only.contains(u"position"))
        positionBench(sim, seconds);
    if (only.contains(u"memory"))
        memoryBench(sim, minutes);
    return bench::verdict().exitCode();
}

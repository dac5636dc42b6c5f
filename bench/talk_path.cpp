// The talk path: Foscam direct talk's handshake against the camera simulator with the key pair
// ready and with a pair made for the open, and the CPU one talk costs this process (the pipe
// microphone of scripts/with-services.sh, the capture, gate and channel) over five seconds.
#include "App/TalkController.h"
#include "Base/NVRCrypto.h"
#include "BenchMain.h"
#include "Media/Audio/MicrophoneCapture.h"
#include "Protocols/Foscam/FoscamDirectTalk.h"
#include "Protocols/Foscam/FoscamTalkKeypair.h"
#include "Storage/MemoryKeyValueStore.h"
#include "Streaming/VideoCameraSource.h"
#include "support/PeerProcess.h"
#include "support/RunTask.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>

using namespace daze;
using namespace std::chrono_literals;

namespace {

// Benchmarks Foscam direct talk against a Python camera simulator: how long a handshake takes when
// the key pair is already made versus made during the open, and what share of one core a running
// talk costs. Camera starts the simulator as a child process and reads its port from the ready
// line. handshake() times one open and end per iteration and reports p50 and p95 counters.
// BM_TalkCPU drives a TalkController through Source, whose only real work is opening the talk, and
// samples this process's rusage over a stretch of sent chunks.
struct Camera
{
    test::PeerProcess process;
    quint16 port = 0;
    bool start()
    {
        const auto ready
            = process.start(test::systemPython(), { test::peerScript(QStringLiteral("foscam_camera.py")) });
        port = ready ? quint16(test::PeerProcess::field(*ready, QStringLiteral("port")).toUInt()) : 0;
        return port != 0;
    }
};

// Generates pairs until one has a full-width modulus, so the number of tries, and so the cost of a
// cold open, varies.
NVRCrypto::KeyPair makeFullWidth()
{
    for (;;) {
        NVRCrypto::KeyPair pair = NVRCrypto::generateRSAKeyPair();
        if (NVRCrypto::isFullWidth(pair.modulus))
            return pair;
    }
}

// The function-local static is made on the first call only, and every later call returns that same
// pair.
const NVRCrypto::KeyPair &readyPair()
{
    static const NVRCrypto::KeyPair pair = makeFullWidth();
    return pair;
}

QCoro::Task<NVRCrypto::KeyPair> warm()
{
    co_return readyPair();
}

// Unlike warm(), this makes a new pair on each call, so a cold handshake pays for key generation
// inside the timed open.
QCoro::Task<NVRCrypto::KeyPair> cold()
{
    co_return makeFullWidth();
}

QCoro::Task<> openAndEnd(quint16 port, FoscamTalkKeypair *keypair)
{
    std::shared_ptr<FoscamDirectTalk> talk
        = co_await FoscamDirectTalk::open(QStringLiteral("127.0.0.1"), port, QStringLiteral("admin"),
                                          QStringLiteral("secret"), { nullptr, keypair });
    co_await talk->end();
}

// Takes the vector by value, so the caller's samples stay unsorted. With 50 samples, p50 is index
// 25 and p95 is min(49, 47), which is 47. An empty run sets no counters.
void percentiles(benchmark::State &state, std::vector<double> millis)
{
    std::sort(millis.begin(), millis.end());
    if (millis.empty())
        return;
    state.counters["p50_ms"] = millis[millis.size() / 2];
    state.counters["p95_ms"] = millis[std::min(millis.size() - 1, millis.size() * 95 / 100)];
}

void handshake(benchmark::State &state, bool ready)
{
    Camera camera;
    if (!camera.start()) {
        state.SkipWithError("the camera simulator did not start");
        return;
    }
    // Makes the cached pair before timing starts, so the first warm iteration is not charged for
    // its generation.
    readyPair();
    std::vector<double> millis;
    for (auto _ : state) {
        FoscamTalkKeypair keypair(ready ? &warm : &cold);
        QElapsedTimer timer;
        timer.start();
        // The timed span covers the whole open and end. runTask is given a 60 s limit.
        test::runTask(openAndEnd(camera.port, &keypair), 60s);
        millis.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    percentiles(state, millis);
}

void BM_HandshakeWarmKeyPair(benchmark::State &state)
{
    handshake(state, true);
}
BENCHMARK(BM_HandshakeWarmKeyPair)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HandshakeColdKeyPair(benchmark::State &state)
{
    handshake(state, false);
}
BENCHMARK(BM_HandshakeColdKeyPair)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

class Source final : public VideoCameraSource
{
public:
    // Keeps a reference to the key pair, so the caller's FoscamTalkKeypair must outlive this
    // source.
    Source(quint16 port, FoscamTalkKeypair &keypair)
        : m_port(port)
        , m_keypair(keypair)
    { }
    void setFrameSink(FrameSink) override { }
    std::optional<VideoFrame> latestFrame() const override { return std::nullopt; }
    bool usesPlayoutBuffer() const override { return false; }
    void start() override { }
    void stop() override { }
    void setUseSubStream(bool) override { }
    void setListening(bool) override { }
    QCoro::Task<std::shared_ptr<TalkChannel>> openTalk() override
    {
        std::shared_ptr<FoscamDirectTalk> talk
            = co_await FoscamDirectTalk::open(QStringLiteral("127.0.0.1"), m_port, QStringLiteral("admin"),
                                              QStringLiteral("secret"), { nullptr, &m_keypair });
        // Keeps the opened channel so the benchmark can read its sent chunks and whether it has
        // ended.
        channel = talk;
        co_return talk;
    }
    std::shared_ptr<FoscamDirectTalk> channel;

private:
    quint16 m_port;
    FoscamTalkKeypair &m_keypair;
};

// Adds user and system time of the whole process, with seconds and microseconds summed separately.
// For example, 1 s and 200000 µs plus 0 s and 300000 µs gives 1.5.
double cpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU of this process while one talk runs, as a share of one core.
void BM_TalkCPU(benchmark::State &state)
{
    Camera camera;
    if (!camera.start() || !MicrophoneCapture::hasDefaultInput()) {
        state.SkipWithError("no camera simulator or no microphone (run under scripts/with-services.sh)");
        return;
    }
    FoscamTalkKeypair keypair(&warm);
    for (auto _ : state) {
        Source source(camera.port, keypair);
        TalkController talk(MicrophoneCapture::access(), std::make_shared<MemoryKeyValueStore>());
        talk.start(&source, QUuid::createUuid());
        if (!test::waitUntil([&] { return talk.state() == TalkController::State::talking; }, 30s)) {
            state.SkipWithError("the talk did not start");
            return;
        }
        // Sampling starts only once the state is talking, so the capture start and the handshake
        // are left out of the figure.
        const int first = source.channel->sentChunks();
        const double cpuBefore = cpuSeconds();
        QElapsedTimer wall;
        wall.start();
        test::waitUntil([&] { return source.channel->sentChunks() >= first + 84; },
                        30s); // about 5 s at 8 kHz
        const double cpu = cpuSeconds() - cpuBefore;
        // For example, 0.25 CPU seconds over 5 s of wall time gives 5, meaning 5% of one core.
        state.counters["cpu_percent"] = 100 * cpu / (double(wall.nsecsElapsed()) / 1e9);
        talk.stop(false);
        // Waits for the channel to end before source and talk leave scope at the end of the
        // iteration.
        test::waitUntil([&] { return source.channel->ended(); }, 30s);
    }
}
BENCHMARK(BM_TalkCPU)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Exits with status 2 when the benchmark library's setup fails.
    if (!daze::bench::initialize(&argc, argv))
        return 2;
    const int status = daze::bench::runSpecifiedBenchmarks();
    benchmark::Shutdown();
    return status;
}

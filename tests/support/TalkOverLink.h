#pragma once

// Talk across a slow link (tests/peers/delay_line.py): the four kinds of talk peer run in the
// line's far namespace, each counting and stamping the audio it receives, and the talk
// controller runs here over a microphone that makes its chunks in real time, counted and
// stamped as they are made. Shared by the tests and the benchmark, so it knows nothing of GoogleTest.

#include "App/TalkController.h"
#include "Media/Audio/MicrophoneCapturing.h"
#include "Model/CameraConfig.h"
#include "Protocols/Foscam/FoscamDirectTalk.h"
#include "Protocols/Foscam/FoscamTalkTestSupport.h"
#include "Protocols/NVR/NVRMediaSession.h"
#include "Protocols/NVR/NVRTestControlLink.h"
#include "Storage/MemoryKeyValueStore.h"
#include "Streaming/FoscamNVRTalk.h"
#include "Streaming/LumoraNVRTalk.h"
#include "Streaming/ReolinkTalk.h"
#include "Streaming/VideoCameraSource.h"
#include "support/PeerProcess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTimer>
#include <QUuid>

#include <QCoroTask>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace daze::test {

using namespace std::chrono_literals;

// The line this process was started behind, from delay_line.py's environment.
struct DelayLine
{
    QString netns; // the peers' namespace
    QString peer; // the peers' address
    QString control; // FIFO: a line with the round trip in ms sets it
    int roundTripMs = 0;

    static std::optional<DelayLine> fromEnvironment()
    {
        const QString netns = qEnvironmentVariable("DAZE_DELAY_LINE_NETNS");
        if (netns.isEmpty())
            return std::nullopt;
        return DelayLine { netns, qEnvironmentVariable("DAZE_DELAY_LINE_PEER"),
                           qEnvironmentVariable("DAZE_DELAY_LINE_CONTROL"),
                           qEnvironmentVariable("DAZE_DELAY_LINE_ROUND_TRIP_MS").toInt() };
    }

    bool setRoundTrip(int ms)
    {
        QFile fifo(control);
        if (!fifo.open(QIODevice::WriteOnly))
            return false;
        roundTripMs = ms;
        return fifo.write(QByteArray::number(ms) + '\n') > 0;
    }
};

inline double monotonicSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs the event loop until `done` or the time is up.
inline bool spinUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// A simulator in the far namespace; its stdout lines are collected as the event loop runs.
class FarPeer
{
public:
    FarPeer(const DelayLine &line, const QString &script, const QStringList &args)
    {
        m_process.setProgram(QStringLiteral("ip"));
        m_process.setArguments(QStringList { QStringLiteral("netns"), QStringLiteral("exec"), line.netns,
                                             systemPython(), peerScript(script) }
                               + args);
        m_process.start();
    }
    ~FarPeer()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
    FarPeer(const FarPeer &) = delete;
    FarPeer &operator=(const FarPeer &) = delete;

    QStringList lines(const QString &prefix)
    {
        collect();
        QStringList out;
        for (const QString &l : m_lines)
            if (l.startsWith(prefix))
                out << l;
        return out;
    }
    std::optional<QString> waitForLine(const QString &prefix, std::chrono::milliseconds timeout)
    {
        std::optional<QString> found;
        spinUntil(
            [&] {
                const QStringList all = lines(prefix);
                if (!all.isEmpty())
                    found = all.first();
                return found.has_value() || m_process.state() == QProcess::NotRunning;
            },
            timeout);
        return found;
    }
    void write(const QByteArray &line) { m_process.write(line + '\n'); }
    QString errorOutput() { return QString::fromUtf8(m_process.readAllStandardError()); }

private:
    void collect()
    {
        m_pending += m_process.readAllStandardOutput();
        qsizetype newline;
        while ((newline = m_pending.indexOf('\n')) >= 0) {
            m_lines << QString::fromUtf8(m_pending.left(newline)).trimmed();
            m_pending.remove(0, newline + 1);
        }
    }

    QProcess m_process;
    QByteArray m_pending;
    QStringList m_lines;
};

enum class TalkKind { foscamDirect, foscamNVR, reolink, lumora };

inline const char *kindName(TalkKind kind)
{
    switch (kind) {
    case TalkKind::foscamDirect:
        return "FoscamDirect";
    case TalkKind::foscamNVR:
        return "FoscamNVR";
    case TalkKind::reolink:
        return "Reolink";
    case TalkKind::lumora:
        return "LumoraNVR";
    }
    return "?";
}

struct TalkPeerOptions
{
    int receiveBuffer = 16384; // the peer's receive buffer (the system doubles it)
    int stallAfter = 0; // the peer stops reading after this many chunks (0: never)
};

// One peer of a kind across the line: it opens the channel to itself and reports, in its own
// words, the chunks it received (with their arrival on the monotonic clock), whether it stopped
// reading and whether it saw the talk end.
class TalkPeer
{
public:
    TalkPeer(TalkKind kind, const DelayLine &line, TalkPeerOptions options)
        : m_kind(kind)
        , m_host(line.peer)
        , m_peer(line, script(kind), arguments(kind, line, options))
    {
        const std::optional<QString> ready = m_peer.waitForLine(QStringLiteral("READY"), 30s);
        if (!ready)
            throw std::runtime_error(std::string(kindName(kind))
                                     + " simulator did not start: " + m_peer.errorOutput().toStdString());
        m_port = quint16(PeerProcess::field(*ready, QStringLiteral("port")).toUInt());
        m_fingerprint = PeerProcess::field(*ready, QStringLiteral("fingerprint"));
        if (kind == TalkKind::lumora) {
            const QByteArray mode
                = options.stallAfter ? "stall:" + QByteArray::number(options.stallAfter) : "ready";
            m_peer.write(R"({"talk": ")" + mode + "\"}");
            if (!m_peer.waitForLine(QStringLiteral("OK"), 30s))
                throw std::runtime_error("the Lumora NVR simulator took no control line");
        }
    }

    TalkKind kind() const { return m_kind; }

    // Opens the channel the way its live source does, across the line.
    QCoro::Task<std::shared_ptr<TalkChannel>> open()
    {
        switch (m_kind) {
        case TalkKind::foscamDirect: {
            std::shared_ptr<TalkChannel> channel = co_await FoscamDirectTalk::open(
                m_host, m_port, QStringLiteral("admin"), QStringLiteral("secret"), { nullptr, &keypair() });
            co_return channel;
        }
        case TalkKind::foscamNVR: {
            QCoro::Task<std::shared_ptr<TestControlLink>> linking
                = TestControlLink::open(m_port, QStringLiteral("admin"), QStringLiteral("secret"), m_host);
            m_link = co_await std::move(linking);
            QCoro::Task<std::shared_ptr<NVRMediaSession>> opening
                = NVRMediaSession::open(m_link, m_host, m_port, 0, 1, testOpenContext());
            m_session = co_await std::move(opening);
            QCoro::Task<> talking = m_session->openTalk();
            co_await std::move(talking);
            co_return std::make_shared<FoscamNVRTalk>(m_session);
        }
        case TalkKind::reolink: {
            ReolinkTalk::Options options;
            options.port = m_port;
            std::shared_ptr<TalkChannel> channel = co_await ReolinkTalk::open(
                m_host, QStringLiteral("admin"), QStringLiteral("secret"), 0, options);
            co_return channel;
        }
        case TalkKind::lumora: {
            CameraConfig camera;
            camera.id = QUuid::createUuid();
            camera.host = m_host;
            camera.transport = LumoraNVRChannel { QStringLiteral("cam1"), m_port, m_fingerprint, true };
            std::shared_ptr<TalkChannel> channel
                = co_await LumoraNVRTalk::open(camera, QStringLiteral("device-token"));
            co_return channel;
        }
        }
        throw std::logic_error("no such kind");
    }

    // When each chunk arrived, in order (monotonic seconds).
    std::vector<double> arrivals()
    {
        std::vector<double> times;
        for (const QString &line : m_peer.lines(chunkPrefix()))
            times.push_back(stamp(line));
        return times;
    }
    int received() { return int(m_peer.lines(chunkPrefix()).size()); }

    // When the peer stopped reading (monotonic seconds), once it has.
    std::optional<double> stoppedReading()
    {
        const QStringList lines = m_peer.lines(stallPrefix());
        if (lines.isEmpty())
            return std::nullopt;
        return stamp(lines.first());
    }

    // Waits for the peer's own record that the talk's connection ended.
    bool waitForEnd(std::chrono::milliseconds timeout)
    {
        return m_peer.waitForLine(endPrefix(), timeout).has_value();
    }

    // Releases what the Foscam NVR talk shares with its video (the media session, the control
    // connection), as the live source does when the tile goes.
    void release()
    {
        m_session.reset();
        m_link.reset();
    }

    QString errorOutput() { return m_peer.errorOutput(); }

private:
    static QString script(TalkKind kind)
    {
        switch (kind) {
        case TalkKind::foscamDirect:
            return QStringLiteral("foscam_camera.py");
        case TalkKind::foscamNVR:
            return QStringLiteral("foscam_nvr.py");
        case TalkKind::reolink:
            return QStringLiteral("reolink_baichuan_peer.py");
        case TalkKind::lumora:
            return QStringLiteral("lumora_nvr.py");
        }
        return {};
    }
    static QStringList arguments(TalkKind kind, const DelayLine &line, const TalkPeerOptions &options)
    {
        QStringList args { QStringLiteral("--host"), line.peer };
        if (options.receiveBuffer)
            args << QStringLiteral("--receive-buffer") << QString::number(options.receiveBuffer);
        const QString stall = QString::number(options.stallAfter);
        switch (kind) {
        case TalkKind::foscamDirect:
            args << QStringLiteral("--talk-trace");
            if (options.stallAfter)
                args << QStringLiteral("--talk-stall-after") << stall;
            break;
        case TalkKind::foscamNVR:
            args << QStringLiteral("--talk-trace");
            if (options.stallAfter)
                args << QStringLiteral("--fault") << QStringLiteral("talk-stall:%1@MEIDA").arg(stall);
            break;
        case TalkKind::reolink:
            args << QStringLiteral("--talk-trace");
            if (options.stallAfter)
                args << QStringLiteral("--talk-stall-after") << stall;
            break;
        case TalkKind::lumora:
            args << QStringLiteral("--talk-trace");
            break;
        }
        return args;
    }
    QString chunkPrefix() const
    {
        switch (m_kind) {
        case TalkKind::foscamDirect:
            return QStringLiteral("TALK frame ");
        case TalkKind::foscamNVR:
            return QStringLiteral("{\"event\": \"talk-audio\"");
        case TalkKind::reolink:
            return QStringLiteral("TALK block=");
        case TalkKind::lumora:
            return QStringLiteral("TALK AUDIO ");
        }
        return {};
    }
    QString stallPrefix() const
    {
        switch (m_kind) {
        case TalkKind::foscamDirect:
            return QStringLiteral("TALK stalled");
        case TalkKind::foscamNVR:
            return QStringLiteral("{\"event\": \"talk-stalled\"");
        case TalkKind::reolink:
            return QStringLiteral("TALK STALLED");
        case TalkKind::lumora:
            return QStringLiteral("TALK STALLED");
        }
        return {};
    }
    QString endPrefix() const
    {
        switch (m_kind) {
        case TalkKind::foscamDirect:
            return QStringLiteral("TALK done");
        case TalkKind::foscamNVR:
            return QStringLiteral("{\"event\": \"talk-close\"");
        case TalkKind::reolink:
            return QStringLiteral("CLOSED");
        case TalkKind::lumora:
            return QStringLiteral("TALK CLOSE ");
        }
        return {};
    }
    // "t=SECONDS" in a plain line, "\"t\": SECONDS" in the Foscam NVR's JSON lines.
    static double stamp(const QString &line)
    {
        qsizetype at = line.indexOf(QStringLiteral(" t="));
        qsizetype from = at + 3;
        if (at < 0) {
            at = line.indexOf(QStringLiteral("\"t\": "));
            from = at + 5;
        }
        if (at < 0)
            return 0;
        qsizetype to = from;
        while (to < line.size() && (line[to].isDigit() || line[to] == u'.'))
            ++to;
        return line.mid(from, to - from).toDouble();
    }
    static FoscamTalkKeypair &keypair()
    {
        static auto *pair = new FoscamTalkKeypair(&readyPair);
        return *pair;
    }

    TalkKind m_kind;
    QString m_host;
    FarPeer m_peer;
    quint16 m_port = 0;
    QString m_fingerprint;
    std::shared_ptr<TestControlLink> m_link;
    std::shared_ptr<NVRMediaSession> m_session;
};

// A microphone that makes its chunks in real time, one every chunk's duration on the monotonic
// clock (a 1 kHz tone), each counted and stamped as it is made. It stands in for the platform's
// microphone here because the test services' pipe microphone hands over seconds of audio at once
// when a capture opens, which would fill the controller's queue before the link is even tried.
//
// Made with `heldWhileTheMachineIs`, it stands still while this process cannot run: while the
// main thread has not turned its event loop for a quarter of a second, or its own thread woke that
// late, it makes nothing and then goes on from then, without a burst of the chunks it missed. A
// loaded machine that holds the application for a second would otherwise fill the controller's
// queue past its second of audio, and a test meant to see what the link does would see the
// scheduler.
class PacedMicrophone
{
public:
    enum class Pace { realTime, heldWhileTheMachineIs };

    explicit PacedMicrophone(Pace pace = Pace::realTime)
    {
        if (pace == Pace::realTime)
            return;
        m_state->held = true;
        m_state->turned = std::chrono::steady_clock::now().time_since_epoch().count();
        m_turns = std::make_unique<QTimer>();
        QObject::connect(m_turns.get(), &QTimer::timeout, [state = m_state] {
            state->turned = std::chrono::steady_clock::now().time_since_epoch().count();
        });
        m_turns->start(20);
    }

    MicrophoneAccess access() const
    {
        const std::shared_ptr<State> state = m_state;
        MicrophoneAccess access;
        access.hasMicrophone = [] { return true; };
        access.authorize = []() -> QCoro::Task<bool> { co_return true; };
        access.make = [state](double rate, int chunk, MicrophoneCapturing::ChunkHandler onChunk) {
            return std::unique_ptr<MicrophoneCapturing>(new Capture(state, rate, chunk, std::move(onChunk)));
        };
        return access;
    }
    std::vector<double> made() const
    {
        std::lock_guard guard(m_state->lock);
        return m_state->made;
    }
    int count() const { return int(made().size()); }

private:
    struct State
    {
        std::mutex lock;
        std::vector<double> made;
        bool held = false;
        std::atomic<std::chrono::steady_clock::rep> turned { 0 }; // the main thread's last turn
    };

    class Capture final : public MicrophoneCapturing
    {
    public:
        Capture(std::shared_ptr<State> state, double rate, int chunk, ChunkHandler onChunk)
            : m_state(std::move(state))
            , m_rate(rate)
            , m_chunk(chunk)
            , m_onChunk(std::move(onChunk))
        { }
        ~Capture() override
        {
            {
                std::lock_guard guard(m_lock);
                m_stopping = true;
            }
            m_wake.notify_all();
            if (m_thread.joinable())
                m_thread.join();
        }
        QCoro::Task<> start() override
        {
            m_thread = std::thread([this] { run(); });
            co_return;
        }
        void flush(FlushCompletion then) override
        {
            std::lock_guard guard(m_lock);
            m_flushes.push_back(std::move(then));
            m_wake.notify_all();
        }
        void discardPending() override { }
        void stop(std::function<void()> then) override
        {
            std::lock_guard guard(m_lock);
            m_stopped = std::move(then);
            m_stopping = true;
            m_wake.notify_all();
        }

    private:
        void run()
        {
            const auto period = std::chrono::duration<double>(m_chunk / m_rate);
            auto begin = std::chrono::steady_clock::now();
            for (long n = 1;; ++n) {
                const auto due
                    = begin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(period * n);
                std::vector<FlushCompletion> flushes;
                {
                    std::unique_lock guard(m_lock);
                    m_wake.wait_until(guard, due, [&] { return m_stopping || !m_flushes.empty(); });
                    flushes.swap(m_flushes);
                    if (m_stopping)
                        break;
                }
                for (FlushCompletion &then : flushes)
                    then(std::nullopt);
                if (std::chrono::steady_clock::now() < due) {
                    --n; // woken for a flush: the chunk is not due yet
                    continue;
                }
                if (m_state->held && heldUp(due)) {
                    begin = std::chrono::steady_clock::now()
                        - std::chrono::duration_cast<std::chrono::steady_clock::duration>(period * n);
                    --n;
                    continue;
                }
                MicrophoneCapturing::Chunk samples(static_cast<std::size_t>(m_chunk));
                for (int i = 0; i < m_chunk; ++i)
                    samples[std::size_t(i)] = std::int16_t(
                        std::lround(8231 * std::sin(2 * M_PI * 1000 * double(m_sample + i) / m_rate)));
                m_sample += m_chunk;
                {
                    std::lock_guard guard(m_state->lock);
                    m_state->made.push_back(monotonicSeconds());
                }
                m_onChunk(std::move(samples));
            }
            std::function<void()> stopped;
            std::vector<FlushCompletion> flushes;
            {
                std::lock_guard guard(m_lock);
                stopped = std::move(m_stopped);
                flushes.swap(m_flushes);
            }
            for (FlushCompletion &then : flushes)
                then(std::nullopt);
            if (stopped)
                stopped();
        }

        // Whether this thread woke a quarter of a second after `due`, or the main thread has not
        // turned for as long; in the second case it waits until the main thread turns again.
        bool heldUp(std::chrono::steady_clock::time_point due)
        {
            constexpr auto kHeld = std::chrono::milliseconds(250);
            bool held = std::chrono::steady_clock::now() - due > kHeld;
            for (;;) {
                const std::chrono::steady_clock::time_point turned { std::chrono::steady_clock::duration(
                    m_state->turned.load()) };
                if (std::chrono::steady_clock::now() - turned <= kHeld)
                    return held;
                held = true;
                std::unique_lock guard(m_lock);
                if (m_wake.wait_for(guard, std::chrono::milliseconds(10), [&] { return m_stopping; }))
                    return held;
            }
        }

        std::shared_ptr<State> m_state;
        double m_rate;
        int m_chunk;
        ChunkHandler m_onChunk;
        long m_sample = 0;
        std::thread m_thread;
        std::mutex m_lock;
        std::condition_variable m_wake;
        bool m_stopping = false;
        std::function<void()> m_stopped;
        std::vector<FlushCompletion> m_flushes;
    };

    std::shared_ptr<State> m_state = std::make_shared<State>();
    std::unique_ptr<QTimer> m_turns;
};

// After a talk's end the controller still watches the microphone's stop for
// TalkController::kCaptureStopLimit; a controller destroyed before that leaves its watch behind.
inline void letTheStopWatchEnd()
{
    spinUntil([] { return false; }, TalkController::kCaptureStopLimit + 200ms);
}

// A live source whose talk goes to the peer.
class PeerTalkSource final : public VideoCameraSource
{
public:
    explicit PeerTalkSource(TalkPeer &peer)
        : m_peer(peer)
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
        TalkPeer *peer = &m_peer;
        std::shared_ptr<TalkChannel> channel = co_await peer->open();
        co_return channel;
    }

private:
    TalkPeer &m_peer;
};

// The audio chunks one second of the kind's stream holds (Lumora: the simulator's 16 kHz in
// pieces of 320).
inline double chunksPerSecond(TalkKind kind)
{
    switch (kind) {
    case TalkKind::foscamDirect:
    case TalkKind::foscamNVR:
        return 8000.0 / 480;
    case TalkKind::reolink:
        return 16000.0 / 1025;
    case TalkKind::lumora:
        return 16000.0 / 320;
    }
    return 1;
}

} // namespace daze::test

// The camera source's lifecycle and supervision against a scripted RTSP session and a scripted
// decode pipeline, under a virtual clock: back-off, unrecoverable failures, keep-alive, the stall
// and first-frame rules, stream switch, listening, attempt ownership of frames, talk routing.
#include "Streaming/CameraSource.h"
#include "Media/Audio/LiveAudioPlayer.h"
#include "Media/Audio/SampleBuffer.h"
#include "Model/TalkError.h"
#include "Net/CertificateMismatchError.h"
#include "Protocols/RTSP/RTSPError.h"
#include "Storage/MemoryCredentialStore.h"
#include "Streaming/CameraSourceError.h"
#include "Streaming/CameraSourceTestSupport.h"

#include <QHostAddress>
#include <QTcpServer>

#include <coroutine>
#include <deque>

using namespace daze;
using namespace std::chrono_literals;
using Kind = SourceStatus::Kind;
using Codec = LiveVideoPipeline::Codec;

namespace {

const QUuid kCameraId = QUuid::fromString(QStringLiteral("{6f1c2d7e-0a4b-4c1e-9d2f-3b5a7c9e1f20}"));

// Builds a minimal SDP description. It has one video media with dynamic payload type 96 on a 90000
// Hz clock and, when an audio encoding is given, one audio media with payload type 0 on an 8000 Hz
// clock. Each media gets its own control attribute.
QString sdpText(const QString &videoEncoding, const QString &audioEncoding = {})
{
    QString text = QStringLiteral("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nt=0 0\r\n"
                                  "m=video 0 RTP/AVP 96\r\na=rtpmap:96 %1/90000\r\n"
                                  "a=fmtp:96 packetization-mode=1\r\na=control:stream=0\r\n")
                       .arg(videoEncoding);
    // An empty audio encoding leaves the session video-only, which the listening test uses for its
    // first attempt.
    if (!audioEncoding.isEmpty())
        text += QStringLiteral("m=audio 0 RTP/AVP 0\r\na=rtpmap:0 %1/8000\r\na=control:stream=1\r\n")
                    .arg(audioEncoding);
    return text;
}

// Turns that SDP into the result a connection's describe-and-setup step returns, pairing each
// media with an interleaved channel in SDP order.
LiveConnection::Setup setupFor(const QString &videoEncoding, const QString &audioEncoding = {})
{
    LiveConnection::Setup setup;
    setup.sdp = SDPSession::parse(sdpText(videoEncoding, audioEncoding));
    // Channels rise by two, so video sits on 0 and audio, when present, on 2; the listening test
    // sends its audio packets on channel 2 for this reason.
    std::uint8_t channel = 0;
    for (const SDPSession::Media &media : std::as_const(setup.sdp.media)) {
        setup.tracks.append({ media, channel });
        channel += 2;
    }
    return setup;
}

// Builds an RTP packet: the 12-byte fixed header followed by the payload, with no CSRC list or
// header extension.
QByteArray rtpPacket(std::uint8_t payloadType, std::uint16_t sequence, std::uint32_t timestamp,
                     const QByteArray &payload, bool marker = true)
{
    QByteArray bytes(12, '\0');
    // First byte holds only the version field, with padding, extension and CSRC count left at
    // zero.
    bytes[0] = char(0x80);
    // Marker bit on top, payload type in the low seven bits; the marker is set unless the caller
    // turns it off.
    bytes[1] = char((marker ? 0x80 : 0) | payloadType);
    // Sequence number, big-endian across bytes 2 and 3.
    bytes[2] = char(sequence >> 8);
    bytes[3] = char(sequence);
    // Timestamp, big-endian in bytes 4 to 7: i = 0 shifts by 24 for the top byte, i = 3 by 0 for
    // the lowest.
    for (int i = 0; i < 4; ++i)
        bytes[4 + i] = char(timestamp >> (24 - 8 * i));
    // Only the first SSRC byte is set; the other three stay zero.
    bytes[8] = 0x12;
    return bytes + payload;
}

// A 64×48 frame with no picture data; only its dimensions are filled in, which is enough for the
// source to hold it as its latest frame.
VideoFrame testFrame()
{
    AVFrame *frame = av_frame_alloc();
    frame->width = 64;
    frame->height = 48;
    return VideoFrame::adopt(frame, 0);
}

// How one connection attempt goes.
struct Behaviour
{
    // When set, connect() rethrows it, so the attempt fails before describe and setup.
    std::exception_ptr connectFailure;
    // When set, describeAndSetup() rethrows it after a successful connect.
    std::exception_ptr setupFailure;
    bool hangConnect = false; // connect() waits until the connection is closed
    // Default describe result: H264 video alone, on channel 0.
    LiveConnection::Setup setup = setupFor(QStringLiteral("H264"));
    // Returned as the session timeout, from which the source paces its keep-alives (see the
    // KeepAlive cases).
    std::chrono::milliseconds sessionTimeout = 60s;
    // play() sends only when a packet handler is installed, so the flag matters only once the
    // source has set one.
    bool frameOnPlay = true; // one video packet, and the pipeline makes a frame of it
};

// What the scripted pipelines saw and made; outlives its pipeline.
struct PipelineRecord
{
    Codec codec = Codec::other;
    QMap<QString, QString> fmtp;
    // The sink the source handed over; calling it after its attempt ended lets a test deliver a
    // late frame of that attempt.
    FrameSink sink;
    // Number of feed calls this pipeline received.
    int fed = 0;
    // Copied from FakeNetwork::pipelinesDecode when the pipeline is built; when false, feeding
    // makes no frame, so only counts tell the source what the decoder did.
    bool emitOnFeed = true;
    // Returned by counts() on each call, so a test can set it after the pipeline exists and before
    // the first-frame timeout reads it.
    DecodeCounts::Snapshot counts;
    // Cleared by the pipeline's destructor, so a test can tell the source has destroyed its
    // pipeline.
    bool alive = true;
};

// A decode pipeline that turns each fed packet into testFrame() when its record allows it, writing
// what it sees into a shared record.
class FakePipeline final : public LiveVideoPipeline
{
public:
    // Shares the record with FakeNetwork::pipelines, so the record stays readable after the
    // pipeline is gone.
    explicit FakePipeline(std::shared_ptr<PipelineRecord> record)
        : m_record(std::move(record))
    { }
    ~FakePipeline() override { m_record->alive = false; }
    using LiveVideoPipeline::feed;
    // Overrides one feed overload; the using declaration above keeps the base's other feed
    // overloads visible instead of hidden by this one.
    void feed(const QByteArray &, bool, std::optional<std::uint32_t>) override
    {
        ++m_record->fed;
        // The frame is emitted synchronously inside feed, so it reaches the source while that
        // packet is still being handled.
        if (m_record->emitOnFeed)
            m_record->sink(testFrame());
    }
    DecodeCounts::Snapshot counts() const override { return m_record->counts; }
    void setDisplaySize(QSize) override { }
    // Nothing runs in the background here, so there is nothing to wait for.
    void waitUntilIdle() override { }

private:
    std::shared_ptr<PipelineRecord> m_record;
};

class FakeConnection;

// The scripted network: every connection the source opens, and how each attempt goes.
struct FakeNetwork
{
    // Picks each attempt's Behaviour by its zero-based index in request order; by default every
    // attempt succeeds and makes one frame on play.
    std::function<Behaviour(int attempt)> behaviour = [](int) { return Behaviour {}; };
    // Every Request the source made, oldest first; its size is the number of attempts so far.
    std::vector<LiveConnection::Request> requests;
    // Appended by each keepAlive call, with 0 when no clock is set.
    std::vector<double> keepAlives; // clock seconds
    // When set, each keep-alive throws it after being recorded.
    std::exception_ptr keepAliveFailure;
    // The newest connection still alive, cleared when that connection is destroyed, so tests check
    // it before use, as the onAdvance hooks do.
    FakeConnection *current = nullptr;
    // One record per pipeline in creation order, kept after the pipeline dies.
    std::vector<std::shared_ptr<PipelineRecord>> pipelines;
    // Connections closed so far, each counted once.
    int closed = 0;
    bool pipelinesDecode = true; // new pipelines make a frame of every packet
    // Set in SetUp so keep-alives are stamped with virtual seconds.
    test::VirtualClock *clock = nullptr;

    LiveConnection::Factory factory();
    // Gives the source a pipeline factory that records the codec, fmtp and sink of each pipeline
    // it builds.
    CameraSource::PipelineFactory pipelineFactory()
    {
        return [this](Codec codec, const QMap<QString, QString> &fmtp, FrameSink sink) {
            auto record = std::make_shared<PipelineRecord>();
            record->codec = codec;
            record->fmtp = fmtp;
            record->sink = std::move(sink);
            // Read only at creation; changing pipelinesDecode later leaves existing pipelines as
            // they were.
            record->emitOnFeed = pipelinesDecode;
            pipelines.push_back(record);
            return std::make_unique<FakePipeline>(record);
        };
    }
};

// A connection whose steps follow one Behaviour and which registers itself with the FakeNetwork as
// current.
class FakeConnection final : public LiveConnection
{
public:
    FakeConnection(FakeNetwork &network, Behaviour behaviour)
        : m_network(network)
        , m_behaviour(std::move(behaviour))
    {
        // A newer connection replaces an older one as current; tests reach an older one only
        // through a pointer they kept.
        m_network.current = this;
    }
    ~FakeConnection() override
    {
        // Clears current only if it still points here, so destroying an older connection does not
        // forget a newer one.
        if (m_network.current == this)
            m_network.current = nullptr;
    }

    // Awaiter that parks connect() until close(); if the connection is already closed, await_ready
    // lets the coroutine go on without suspending.
    struct Hang
    {
        FakeConnection *connection;
        bool await_ready() const noexcept { return connection->m_closed; }
        // Stores the handle for close() to resume.
        void await_suspend(std::coroutine_handle<> handle) { connection->m_hung = handle; }
        void await_resume() const noexcept { }
    };

    // Hangs, fails or finishes at once, as the Behaviour says.
    QCoro::Task<> connect() override
    {
        if (m_behaviour.hangConnect) {
            // Resumes only after close(), then fails like a refused connection, so the coroutine
            // always ends with an error.
            co_await Hang { this };
            throw RTSPError::connectionFailed(QStringLiteral("closed"));
        }
        // Rethrown inside the coroutine, so the failure surfaces where the source awaits the task.
        if (m_behaviour.connectFailure)
            std::rethrow_exception(m_behaviour.connectFailure);
    }
    QCoro::Task<Setup> describeAndSetup() override
    {
        if (m_behaviour.setupFailure)
            std::rethrow_exception(m_behaviour.setupFailure);
        // Returns a copy of the scripted setup on each call.
        co_return m_behaviour.setup;
    }
    QCoro::Task<> play() override
    {
        // One video packet as soon as play runs, unless the Behaviour turns it off or no handler
        // is installed yet.
        if (m_onPacket && m_behaviour.frameOnPlay)
            sendVideo();
        co_return;
    }
    QCoro::Task<> keepAlive() override
    {
        // Records the time before checking for failure, so failed keep-alives are counted too.
        m_network.keepAlives.push_back(m_network.clock ? m_network.clock->seconds() : 0);
        if (m_network.keepAliveFailure)
            std::rethrow_exception(m_network.keepAliveFailure);
        co_return;
    }
    void close() override
    {
        // A second close neither counts again nor resumes anything.
        if (m_closed)
            return;
        m_closed = true;
        ++m_network.closed;
        // A parked connect() is resumed through a queued call on the application object. It
        // therefore runs on a later event-loop turn rather than inside close(), and the source is
        // not re-entered while it is closing.
        if (m_hung) {
            auto handle = std::exchange(m_hung, {});
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
        }
    }
    // Empty until end() is called; a set reason is what the source reports as the error after the
    // drop.
    std::optional<QString> endReason() const override { return m_endReason; }
    std::chrono::milliseconds sessionTimeout() const override { return m_behaviour.sessionTimeout; }
    void setOnPacket(PacketHandler handler) override { m_onPacket = std::move(handler); }

    // Sends a video packet on channel 0 with payload type 96 and timestamp 0, raising the sequence
    // number for each packet.
    void sendVideo() { send(0, rtpPacket(96, m_sequence++, 0, QByteArray("\x65\x88", 2))); }
    // Delivers raw packet bytes as if read from the connection; they are dropped before a handler
    // is installed.
    void send(std::uint8_t channel, const QByteArray &bytes)
    {
        if (m_onPacket)
            m_onPacket(channel, bytes);
    }
    // Marks the session ended without closing it; the reason becomes the source's error text, as
    // EndedConnection_IsRetriedAfter1sWithItsReason expects.
    void end(const QString &reason) { m_endReason = reason; }
    bool isClosed() const { return m_closed; }

private:
    // Held by reference, so the network must outlive each connection; the fixture's network
    // outlives the sources that the test bodies create.
    FakeNetwork &m_network;
    Behaviour m_behaviour;
    PacketHandler m_onPacket;
    std::optional<QString> m_endReason;
    bool m_closed = false;
    // Empty unless connect() is parked.
    std::coroutine_handle<> m_hung;
    // uint16_t, so it wraps from 65535 to 0 as RTP sequence numbers do.
    std::uint16_t m_sequence = 0;
};

LiveConnection::Factory FakeNetwork::factory()
{
    // Each request is recorded before its connection is built, so requests.size() - 1 is the
    // zero-based attempt index: the first attempt gets 0.
    return [this](const LiveConnection::Request &request) {
        requests.push_back(request);
        return std::make_unique<FakeConnection>(*this, behaviour(int(requests.size()) - 1));
    };
}

CameraConfig directCamera()
{
    CameraConfig camera;
    camera.id = kCameraId;
    camera.name = QStringLiteral("Porch");
    camera.host = QStringLiteral("10.0.0.7");
    camera.port = 554;
    camera.username = QStringLiteral("admin");
    camera.transport = DirectRTSP { QStringLiteral("videoMain"), QStringLiteral("videoSub") };
    return camera;
}

// Camera behind the NVR transport; its fingerprint AA:BB and the paths live/cam-1/main and
// live/cam-1/sub appear in the Paths cases.
CameraConfig lumoraCamera(bool hasSubStream = true)
{
    CameraConfig camera = directCamera();
    camera.port = 8322;
    camera.useTLS = true;
    camera.transport
        = LumoraNVRChannel { QStringLiteral("cam-1"), 8443, QStringLiteral("AA:BB"), hasSubStream };
    return camera;
}

// Wraps any error value as an exception_ptr for a Behaviour or a case.
std::exception_ptr failure(auto error)
{
    return std::make_exception_ptr(error);
}

// One source over the scripted network, a memory credential store and the virtual clock.
class SourceFixture : public testing::Test
{
protected:
    // Connections stamp their keep-alives with this clock's seconds.
    void SetUp() override { network.clock = &clock; }
    // Runs out the virtual clock's pending work before the fixture's members are destroyed.
    void TearDown() override { clock.drain(); }

    // Builds a source whose clock, connections, pipelines, audio players and talk opening all come
    // from the fixture, and starts recording its statuses; sub selects the sub stream from the
    // start.
    std::unique_ptr<CameraSource> makeSource(CameraConfig camera = directCamera(), bool sub = false)
    {
        CameraSource::Dependencies dependencies;
        dependencies.clock = &clock;
        dependencies.makeConnection = network.factory();
        dependencies.makePipeline = network.pipelineFactory();
        // Counts the players and keeps weak references, so tests can see when the source drops
        // one; the output factory returns no output, so no audio device is opened.
        dependencies.makeAudioPlayer = [this](const AudioFormat &format) {
            ++playersMade;
            LiveAudioPlayer::Options options;
            options.outputFactory = [](const AudioOutputRequest &) { return std::unique_ptr<AudioOutput>(); };
            auto player = LiveAudioPlayer::create(format, options);
            players.push_back(player);
            return player;
        };
        // Records each route and returns an empty channel, so the Talk cases check routing only.
        dependencies.openTalk = [this](TalkRoute route) -> QCoro::Task<std::shared_ptr<TalkChannel>> {
            talkRoutes.push_back(route);
            co_return std::shared_ptr<TalkChannel> {};
        };
        auto source = std::make_unique<CameraSource>(std::move(camera), store, sub, std::move(dependencies));
        // Stamps each status change with virtual seconds; each makeSource call replaces the
        // previous recorder.
        recorder = std::make_unique<test::StatusRecorder>(source.get(), [this] { return clock.seconds(); });
        return source;
    }

    // Runs the loop until `done` holds (virtual time runs as fast as the event loop turns).
    bool runUntil(const std::function<bool()> &done) { return clock.runUntil(done); }

    // Virtual times of all connecting statuses, one per attempt, used to check the back-off.
    std::vector<double> connectingTimes() const
    {
        std::vector<double> times;
        for (const auto &record : recorder->records)
            if (record.status.kind() == Kind::connecting)
                times.push_back(record.at);
        return times;
    }

    // Declared first, so it is destroyed last, after the recorder whose timestamps read it.
    test::VirtualClock clock;
    FakeNetwork network;
    // The password "pw" is stored under the camera id in upper case without braces; configs given
    // a fresh id therefore find no password.
    std::shared_ptr<MemoryCredentialStore> store
        = std::make_shared<MemoryCredentialStore>(QMap<QString, QString> {
            { kCameraId.toString(QUuid::WithoutBraces).toUpper(), QStringLiteral("pw") } });
    std::unique_ptr<test::StatusRecorder> recorder;
    // Captures the source's log lines for exact comparison.
    test::LiveLogCapture log;
    int playersMade = 0;
    // Weak references, so tests can tell whether the source still holds a player.
    std::vector<std::weak_ptr<LiveAudioPlayer>> players;
    // Every route passed to the fixture's talk opener, in order.
    std::vector<TalkRoute> talkRoutes;
};

} // namespace

// ---- the run loop ----

TEST_F(SourceFixture, BackOff_Is1_2_4_8_15_15_WhileEveryAttemptFails)
{
    // Every attempt is refused at connect.
    network.behaviour = [](int) {
        Behaviour b;
        b.connectFailure = failure(RTSPError::connectionFailed(QStringLiteral("Connection refused")));
        return b;
    };
    auto source = makeSource();
    source->start();
    // Seven attempts give six waits to check.
    ASSERT_TRUE(runUntil([&] { return network.requests.size() >= 7; }));
    source->stop();

    const std::vector<double> times = connectingTimes();
    ASSERT_GE(times.size(), 7u);
    // Attempt starts are the running sum of the waits: 0, 0+1=1, 1+2=3, 3+4=7, 7+8=15, 15+15=30,
    // 30+15=45. The wait doubles from 1s and stops growing at 15s.
    EXPECT_EQ(std::vector<double>(times.begin(), times.begin() + 7),
              (std::vector<double> { 0, 1, 3, 7, 15, 30, 45 }));
    // connecting during each attempt, the failure's text during each wait
    const QString text = QStringLiteral("connectionFailed(Connection refused)");
    // The first twelve records alternate connecting and error: six attempts, each followed by its
    // wait.
    for (size_t i = 0; i + 1 < 12 && i < recorder->records.size(); ++i)
        EXPECT_EQ(recorder->records[i].status,
                  i % 2 == 0 ? SourceStatus::connecting() : SourceStatus::error(text))
            << i;
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 6u);
    // The wait each log line announces; the waits match the gaps between connecting times.
    const int waits[] = { 1, 2, 4, 8, 15, 15 };
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(lines[i],
                  QStringLiteral("Porch (10.0.0.7 main): connect failed: %1; retrying in %2s")
                      .arg(text)
                      .arg(waits[i]));
    // stop() brings the source back to idle.
    EXPECT_EQ(source->status(), SourceStatus::idle());
}

TEST_F(SourceFixture, Stall_MarksStalledThenErrorInOneStep_RetriesAfter1s_ThenBacksOff2s)
{
    // Attempts 0 and 2 succeed; attempt 1 is refused.
    network.behaviour = [](int attempt) {
        Behaviour b;
        if (attempt == 1)
            b.connectFailure = failure(RTSPError::connectionFailed(QStringLiteral("Connection refused")));
        return b;
    };
    auto source = makeSource();
    source->start();
    // Runs until the second live status: through the stall, the refused retry and the recovery.
    ASSERT_TRUE(runUntil([&] { return recorder->count(Kind::live) >= 2; }));
    source->stop();

    // The one frame from play arrives at 0; with no frame after it the stream is stalled at 10 and
    // errored in the same virtual second. The retry comes 1s later at 11 and is refused; the next
    // wait is 2s, so live comes at 13, where stop() makes the source idle.
    const std::vector<std::pair<SourceStatus, double>> expected = {
        { SourceStatus::connecting(), 0 },
        { SourceStatus::live(), 0 },
        { SourceStatus::stalled(), 10 },
        { SourceStatus::error(QStringLiteral("stream stopped producing frames")), 10 },
        { SourceStatus::connecting(), 11 },
        { SourceStatus::error(QStringLiteral("connectionFailed(Connection refused)")), 11 },
        { SourceStatus::connecting(), 13 },
        { SourceStatus::live(), 13 },
        { SourceStatus::idle(), 13 },
    };
    // Exact size, so no extra status can slip in between.
    ASSERT_EQ(recorder->records.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(recorder->records[i].status, expected[i].first) << i;
        EXPECT_EQ(recorder->records[i].at, expected[i].second) << i;
    }
    // A stall is logged as a drop with its live time; the 1s wait after a drop gets no line of its
    // own, only the refused retry's 2s wait does.
    EXPECT_EQ(log.lines(),
              (std::vector<QString> {
                  QStringLiteral("Porch (10.0.0.7 main): live after 0.0s"),
                  QStringLiteral("Porch (10.0.0.7 main): dropped after 10s live: stream stopped "
                                 "producing frames"),
                  QStringLiteral("Porch (10.0.0.7 main): connect failed: connectionFailed(Connection "
                                 "refused); retrying in 2s"),
                  QStringLiteral("Porch (10.0.0.7 main): live after 0.0s"),
              }));
    // Every attempt that ended closed its connection.
    EXPECT_EQ(network.closed, 3);
}

TEST_F(SourceFixture, EndedConnection_IsRetriedAfter1sWithItsReason)
{
    auto source = makeSource();
    source->start();
    ASSERT_TRUE(runUntil([&] { return source->status().isLive(); }));
    // Ending the session leaves the connection open, so the source learns of it only through
    // endReason.
    network.current->end(QStringLiteral("connection closed by peer"));
    ASSERT_TRUE(runUntil([&] { return network.requests.size() >= 2; }));
    source->stop();
    // Records 0 to 2 are connecting, live, then the error carrying the end reason.
    EXPECT_EQ(recorder->statuses()[2], SourceStatus::error(QStringLiteral("connection closed by peer")));
    // The drop line gives the virtual time the stream was live when the source noticed the end.
    EXPECT_EQ(log.lines().at(1),
              QStringLiteral("Porch (10.0.0.7 main): dropped after 2s live: connection closed by peer"));
}

// One first-frame case: the encoding, whether play feeds a packet, the decode counts the pipeline
// reports, and the error text expected.
struct FirstFrameCase
{
    const char *name;
    QString encoding;
    bool feedsPictures;
    DecodeCounts::Snapshot counts;
    QString text;
};

class FirstFrameTimeout : public SourceFixture, public testing::WithParamInterface<FirstFrameCase>
{
};

TEST_P(FirstFrameTimeout, FailsAfterALittleOver20s)
{
    const FirstFrameCase c = GetParam();
    network.behaviour = [c](int) {
        Behaviour b;
        b.setup = setupFor(c.encoding);
        b.frameOnPlay = c.feedsPictures;
        return b;
    };
    // Pipelines make no frames, so the stream never goes live and only the first-frame rule can
    // end the attempt.
    network.pipelinesDecode = false;
    auto source = makeSource();
    source->start();
    // start() reaches pipeline creation without the loop running, since none of the scripted steps
    // suspend.
    ASSERT_EQ(network.pipelines.size(), 1u);
    // Set before the first-frame timeout reads them.
    network.pipelines.back()->counts = c.counts;
    ASSERT_TRUE(runUntil([&] { return source->status().isError(); }));
    source->stop();
    // Records are connecting then this error, with no live in between.
    EXPECT_EQ(recorder->records.at(1).status, SourceStatus::error(c.text));
    // Expected at 22 virtual seconds, just past a 20s first-frame limit.
    EXPECT_EQ(recorder->records.at(1).at, 22);
}

// A rejected H264 picture of known size names that size and the decoder's error number. Without a
// size, only the number is named. No packets fed, or a rejected JPEG, reads as a stall.
INSTANTIATE_TEST_SUITE_P(
    CameraSource, FirstFrameTimeout,
    testing::Values(
        FirstFrameCase {
            "RejectedH264", QStringLiteral("H264"), true,
            DecodeCounts::Snapshot { 0, 4, PictureSize { 1920, 1080 }, -1094995529 },
            QStringLiteral("this device can't decode the camera's 1920×1080 video (decoder error "
                           "-1094995529)") },
        FirstFrameCase { "RejectedHEVCWithoutSize", QStringLiteral("H265"), true,
                         DecodeCounts::Snapshot { 0, 1, std::nullopt, -22 },
                         QStringLiteral("this device can't decode the camera's video (decoder error -22)") },
        FirstFrameCase { "NothingReachedTheDecoder", QStringLiteral("H264"), false, DecodeCounts::Snapshot {},
                         QStringLiteral("stream stopped producing frames") },
        FirstFrameCase { "RejectedJPEGCountsAsStalled", QStringLiteral("JPEG"), true,
                         DecodeCounts::Snapshot { 0, 3, std::nullopt, -1 },
                         QStringLiteral("stream stopped producing frames") }),
    [](const auto &info) { return std::string(info.param.name); });

struct KeepAliveCase
{
    const char *name;
    std::chrono::milliseconds sessionTimeout;
    std::vector<double> keepAlives;
};

class KeepAlive : public SourceFixture, public testing::WithParamInterface<KeepAliveCase>
{
};

TEST_P(KeepAlive, IsSentAtTheFirstTickPastHalfTheSessionTimeoutOr5s)
{
    const KeepAliveCase c = GetParam();
    network.behaviour = [c](int) {
        Behaviour b;
        b.sessionTimeout = c.sessionTimeout;
        return b;
    };
    // Frames keep coming, so the stream stays live.
    clock.onAdvance = [this] {
        // Each advance of the virtual clock sends a packet on the current connection, so frames
        // keep coming and the stall rule never ends the attempt.
        if (network.current)
            network.current->sendVideo();
    };
    auto source = makeSource();
    source->start();
    // Runs until as many keep-alives as the case expects have been sent.
    ASSERT_TRUE(runUntil([&] { return network.keepAlives.size() >= c.keepAlives.size(); }));
    source->stop();
    EXPECT_EQ(
        std::vector<double>(network.keepAlives.begin(), network.keepAlives.begin() + c.keepAlives.size()),
        c.keepAlives);
    // Keep-alives never open a new connection.
    EXPECT_EQ(network.requests.size(), 1u);
}

// With 60s the interval is 30s: 30, 60, 90. With 10s, half is 5s and each goes at the first tick
// past it: 6, 12, 18. With 4s, half would be 2s, so the 5s floor applies and they land at 6 and
// 12, as for 10s.
INSTANTIATE_TEST_SUITE_P(CameraSource, KeepAlive,
                         testing::Values(KeepAliveCase { "Timeout60s", 60s, { 30, 60, 90 } },
                                         KeepAliveCase { "Timeout10s", 10s, { 6, 12, 18 } },
                                         KeepAliveCase { "Timeout4s", 4s, { 6, 12 } }),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SourceFixture, FailedKeepAlive_IsLoggedAndTheStreamGoesOn)
{
    network.behaviour = [](int) {
        Behaviour b;
        b.sessionTimeout = 10s;
        return b;
    };
    // Every keep-alive fails.
    network.keepAliveFailure = failure(RTSPError::timedOut());
    clock.onAdvance = [this] {
        if (network.current)
            network.current->sendVideo();
    };
    auto source = makeSource();
    source->start();
    ASSERT_TRUE(runUntil([&] { return network.keepAlives.size() >= 2; }));
    source->stop();
    // A failed keep-alive neither reconnects nor reports an error.
    EXPECT_EQ(network.requests.size(), 1u);
    EXPECT_EQ(recorder->count(Kind::error), 0u);
    EXPECT_EQ(log.lines().at(1), QStringLiteral("Porch (10.0.0.7 main): keep-alive failed: timedOut"));
}

// ---- failures that end the retrying ----

struct FailureCase
{
    const char *name;
    // Edits the camera or the store before the source is built.
    std::function<void(CameraConfig &, MemoryCredentialStore &)> prepare;
    std::exception_ptr connectFailure;
    std::exception_ptr setupFailure;
    QString text;
    // Whether the failure ends the retrying instead of waiting and trying again.
    bool unrecoverable;
    size_t connectionsOpened; // by the first attempt
    const char *refusalLine; // the one line an unrecoverable failure writes; nullptr: none
};

class Failures : public SourceFixture, public testing::WithParamInterface<FailureCase>
{
};

TEST_P(Failures, EndOrKeepTheRetrying)
{
    const FailureCase c = GetParam();
    CameraConfig camera = directCamera();
    // Applied before makeSource, so the source sees the edited camera and store from the start.
    if (c.prepare)
        c.prepare(camera, *store);
    network.behaviour = [c](int) {
        Behaviour b;
        b.connectFailure = c.connectFailure;
        b.setupFailure = c.setupFailure;
        return b;
    };
    auto source = makeSource(camera);
    source->start();
    ASSERT_TRUE(runUntil([&] { return source->status().isError(); }));
    // Zero where the failure comes before any connection is opened, such as a missing password.
    EXPECT_EQ(network.requests.size(), c.connectionsOpened);
    if (c.unrecoverable) {
        // Unrecoverable errors carry this suffix.
        EXPECT_EQ(source->status(),
                  SourceStatus::error(c.text + QStringLiteral(" — check the camera's settings")));
        // A hundred virtual seconds pass with no record after connecting and error.
        clock.advance(100);
        EXPECT_EQ(recorder->records.size(), 2u) << "no further attempt";
        if (c.refusalLine)
            EXPECT_EQ(log.lines(), std::vector { QString::fromUtf8(c.refusalLine) });
        else
            EXPECT_TRUE(log.lines().empty()) << "no line for a failure before the first frame";
        source->start(); // does nothing: the run is still set
        EXPECT_EQ(recorder->records.size(), 2u);
        EXPECT_TRUE(source->isRunning());
        // stop() and start() try again
        source->stop();
        // stop() and start() begin a new run, which meets the same failure: two connecting
        // statuses in all.
        source->start();
        ASSERT_TRUE(runUntil([&] { return recorder->count(Kind::error) >= 2; }));
        EXPECT_EQ(recorder->count(Kind::connecting), 2u);
    } else {
        EXPECT_EQ(source->status(), SourceStatus::error(c.text));
        // Recoverable: retrying continues until a third attempt has begun.
        ASSERT_TRUE(runUntil([&] { return recorder->count(Kind::connecting) >= 3; }));
        // The first wait announced is 1s.
        EXPECT_EQ(log.lines().at(0),
                  QStringLiteral("Porch (10.0.0.7 main): connect failed: %1; retrying in 1s").arg(c.text));
    }
    source->stop();
}

// A status answer as the client reports it: with the request it answered.
std::exception_ptr refusal(int status, const char *statusText, const char *request)
{
    RTSPError error = RTSPError::unexpectedStatus(status, QString::fromLatin1(statusText));
    // The request line shows up in brackets after the message in the refusal log line.
    error.addContext(QString::fromLatin1(request));
    return std::make_exception_ptr(error);
}

// Certificate fingerprint presented in the mismatch cases; the direct camera's expected text names
// both fingerprints.
const QString kPresented = QStringLiteral("11:22");
const QString kPinned = QStringLiteral("AA:BB");

// 401, 403, 404 and 461 answers to a direct camera are unrecoverable refusals, each logging one
// line with the request in brackets when there is one. A 402 is retried. A 404 over the NVR
// transport is retried with its own text. Certificate changes, a bad path, a missing password and
// a non-direct NVR channel stop the retrying without a line. Secret-store failures are retried.
INSTANTIATE_TEST_SUITE_P(
    CameraSource, Failures,
    testing::Values(
        FailureCase { "Unauthorized401", nullptr, nullptr,
                      refusal(401, "Unauthorized", "DESCRIBE rtsp://10.0.0.7:554/videoMain"),
                      QStringLiteral("unexpectedStatus(401, \"Unauthorized\")"), true, 1,
                      "Porch (10.0.0.7 main): refused: unexpectedStatus(401, \"Unauthorized\") [DESCRIBE "
                      "rtsp://10.0.0.7:554/videoMain]" },
        FailureCase { "Forbidden403", nullptr, nullptr,
                      failure(RTSPError::unexpectedStatus(403, QStringLiteral("Forbidden"))),
                      QStringLiteral("unexpectedStatus(403, \"Forbidden\")"), true, 1,
                      "Porch (10.0.0.7 main): refused: unexpectedStatus(403, \"Forbidden\")" },
        FailureCase { "NotFound404", nullptr, nullptr,
                      refusal(404, "Not Found", "SETUP rtsp://10.0.0.7:554/videoMain/trackID=1"),
                      QStringLiteral("unexpectedStatus(404, \"Not Found\")"), true, 1,
                      "Porch (10.0.0.7 main): refused: unexpectedStatus(404, \"Not Found\") [SETUP "
                      "rtsp://10.0.0.7:554/videoMain/trackID=1]" },
        // A server that offers UDP only: retrying cannot help either.
        FailureCase { "UnsupportedTransport461", nullptr, nullptr,
                      refusal(461, "Unsupported Transport", "SETUP rtsp://10.0.0.7:554/videoMain/trackID=1"),
                      QStringLiteral("unexpectedStatus(461, \"Unsupported Transport\")"), true, 1,
                      "Porch (10.0.0.7 main): refused: unexpectedStatus(461, \"Unsupported Transport\") "
                      "[SETUP rtsp://10.0.0.7:554/videoMain/trackID=1]" },
        FailureCase { "PaymentRequired402IsRetried", nullptr, nullptr,
                      failure(RTSPError::unexpectedStatus(402, QStringLiteral("Payment Required"))),
                      QStringLiteral("unexpectedStatus(402, \"Payment Required\")"), false, 1, nullptr },
        FailureCase { "LumoraNVR404IsRetried",
                      [](CameraConfig &camera, MemoryCredentialStore &) { camera = lumoraCamera(); }, nullptr,
                      failure(RTSPError::unexpectedStatus(404, QStringLiteral("Not Found"))),
                      QStringLiteral("the NVR isn't receiving this camera right now"), false, 1, nullptr },
        FailureCase { "ControlCharacterInPath", nullptr,
                      failure(RTSPError::invalidCharacters(QStringLiteral("path"))), nullptr,
                      QStringLiteral("invalidCharacters(\"path\")"), true, 1, nullptr },
        FailureCase {
            "DirectCameraCertificateChanged", nullptr,
            failure(CertificateMismatchError(QStringLiteral("10.0.0.7"), 322, kPinned, kPresented)), nullptr,
            QStringLiteral("The certificate of 10.0.0.7 has changed. Trusted: AA:BB. Presented now: 11:22. "
                           "If you expected this, save the camera again to trust the new certificate."),
            true, 1, nullptr },
        FailureCase {
            "RecorderCertificateChanged",
            [](CameraConfig &camera, MemoryCredentialStore &) { camera = lumoraCamera(); },
            failure(CertificateMismatchError(QStringLiteral("10.0.0.7"), 8322, kPinned, kPresented)), nullptr,
            QStringLiteral("The NVR's certificate is not the one trusted when it was added. If the NVR "
                           "renewed it, add the NVR again (+ → Add NVR…) to trust the new one."),
            true, 1, nullptr },
        FailureCase { "NoStoredPassword",
                      [](CameraConfig &, MemoryCredentialStore &s) { (void)s.removePassword(kCameraId); },
                      nullptr, nullptr, QStringLiteral("no password saved for this camera"), true, 0,
                      nullptr },
        FailureCase {
            "FoscamNVRChannel",
            [](CameraConfig &camera, MemoryCredentialStore &) { camera.transport = NVRChannelIndex { 2 }; },
            nullptr, nullptr, QStringLiteral("camera is not configured for direct RTSP"), true, 0, nullptr },
        FailureCase { "UnreadableSecretStoreIsRetried",
                      [](CameraConfig &, MemoryCredentialStore &s) {
                          // Every password read fails with this error, so no connection is opened.
                          s.failReads(SecretStoreError { SecretStoreError::Kind::Locked,
                                                         QStringLiteral("the keyring is locked") });
                      },
                      nullptr, nullptr, QStringLiteral("the keyring is locked"), false, 0, nullptr },
        FailureCase { "SecretStoreNotAnsweringIsRetried",
                      [](CameraConfig &, MemoryCredentialStore &s) {
                          // As above, with the not-answering kind.
                          s.failReads(SecretStoreError { SecretStoreError::Kind::NotAnswering,
                                                         QStringLiteral("the keyring is not answering") });
                      },
                      nullptr, nullptr, QStringLiteral("the keyring is not answering"), false, 0, nullptr }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SourceFixture, NoVideoTrack_ClosesTheConnectionAndIsRetried)
{
    network.behaviour = [](int) {
        Behaviour b;
        // Strips the video track, leaving the setup with no tracks at all.
        b.setup.tracks.removeIf(
            [](const auto &t) { return t.media.type == SDPSession::Media::MediaType::video; });
        return b;
    };
    auto source = makeSource();
    source->start();
    ASSERT_TRUE(runUntil([&] { return source->status().isError(); }));
    EXPECT_EQ(source->status(),
              SourceStatus::error(QStringLiteral("camera's RTSP response had no video track")));
    // The connection is closed once after the failed setup.
    EXPECT_EQ(network.closed, 1);
    // The failure is retried.
    ASSERT_TRUE(runUntil([&] { return network.requests.size() == 2; }));
    source->stop();
    // No pipeline is built without a video track.
    EXPECT_TRUE(network.pipelines.empty());
}

// ---- what each attempt connects to ----

struct PathCase
{
    const char *name;
    CameraConfig camera;
    bool sub;
    // The path the first request is expected to use.
    QString path;
    bool secure;
    // Fingerprint the request is expected to pin; only the NVR transport sets one.
    std::optional<QString> pin;
};

class Paths : public SourceFixture, public testing::WithParamInterface<PathCase>
{
};

TEST_P(Paths, FollowTheTransportAndStream)
{
    const PathCase c = GetParam();
    auto source = makeSource(c.camera, c.sub);
    source->start();
    ASSERT_TRUE(runUntil([&] { return !network.requests.empty(); }));
    source->stop();
    const LiveConnection::Request &request = network.requests.front();
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.secure, c.secure);
    EXPECT_EQ(request.pinnedFingerprint, c.pin);
    EXPECT_EQ(request.host, c.camera.host);
    EXPECT_EQ(request.port, c.camera.port);
    EXPECT_EQ(request.username, c.camera.username);
    // An empty username means no password in the request, even though none is stored for that
    // camera.
    EXPECT_EQ(request.password, c.camera.username.isEmpty() ? QString() : QStringLiteral("pw"));
    // Every request carries a 10s response timeout.
    EXPECT_EQ(request.responseTimeout, 10s);
}

namespace {
// Reolink NVR channel 3 with its own main and sub paths; the channel number reappears in the talk
// route.
CameraConfig reolinkCamera()
{
    CameraConfig camera = directCamera();
    camera.transport = ReolinkNVRChannel { 3, QStringLiteral("uid"), QStringLiteral("h264Preview_04_main"),
                                           QStringLiteral("h264Preview_04_sub"), 9000 };
    return camera;
}
// Anonymous RTSPS camera on port 322 with no stored password; it is expected to connect without
// failing for lack of one.
CameraConfig anonymousRTSPS()
{
    CameraConfig camera = directCamera();
    camera.username.clear();
    camera.useTLS = true;
    camera.port = 322;
    camera.id = QUuid::createUuid(); // no password stored for it
    return camera;
}
// NVR transport with useTLS off; the request is still expected to be secure.
CameraConfig lumoraWithoutTLSFlag()
{
    CameraConfig camera = lumoraCamera(false);
    camera.useTLS = false;
    return camera;
}
} // namespace

INSTANTIATE_TEST_SUITE_P(
    CameraSource, Paths,
    testing::Values(
        PathCase { "DirectMain", directCamera(), false, QStringLiteral("videoMain"), false, std::nullopt },
        PathCase { "DirectSub", directCamera(), true, QStringLiteral("videoSub"), false, std::nullopt },
        PathCase { "AnonymousRTSPSWithoutPassword", anonymousRTSPS(), false, QStringLiteral("videoMain"),
                   true, std::nullopt },
        PathCase { "ReolinkNVRSub", reolinkCamera(), true, QStringLiteral("h264Preview_04_sub"), false,
                   std::nullopt },
        PathCase { "LumoraNVRSub", lumoraCamera(true), true, QStringLiteral("live/cam-1/sub"), true,
                   QStringLiteral("AA:BB") },
        PathCase { "LumoraNVRWithoutSubStreamUsesMain", lumoraCamera(false), true,
                   QStringLiteral("live/cam-1/main"), true, QStringLiteral("AA:BB") },
        PathCase { "LumoraNVRIsAlwaysRTSPS", lumoraWithoutTLSFlag(), false, QStringLiteral("live/cam-1/main"),
                   true, QStringLiteral("AA:BB") }),
    [](const auto &info) { return std::string(info.param.name); });

// ---- stream switch, listening ----

TEST_F(SourceFixture, SwitchingStreamWhileRunning_ReconnectsAtOnce_WhileIdleOnlyStores)
{
    auto source = makeSource();
    // While idle the choice is only stored: no request, still idle.
    source->setUseSubStream(true);
    EXPECT_TRUE(network.requests.empty());
    EXPECT_EQ(source->status(), SourceStatus::idle());
    source->start();
    ASSERT_TRUE(runUntil([&] { return source->status().isLive(); }));
    const size_t before = recorder->records.size();
    // While live, switching ends the attempt and starts the next one synchronously: idle then
    // connecting are recorded, and the second request exists before the loop runs again.
    source->setUseSubStream(false);
    ASSERT_EQ(network.requests.size(), 2u);
    EXPECT_EQ(network.requests[0].path, QStringLiteral("videoSub"));
    EXPECT_EQ(network.requests[1].path, QStringLiteral("videoMain"));
    EXPECT_EQ(recorder->records.at(before).status, SourceStatus::idle());
    EXPECT_EQ(recorder->records.at(before + 1).status, SourceStatus::connecting());
    ASSERT_TRUE(runUntil([&] { return source->status().isLive(); }));
    source->stop();
    EXPECT_EQ(log.lines(),
              (std::vector<QString> { QStringLiteral("Porch (10.0.0.7 sub): live after 0.0s"),
                                      QStringLiteral("Porch (10.0.0.7 main): live after 0.0s") }));
    // Two attempts so far, so generation 2.
    EXPECT_EQ(source->connectionGeneration(), 2);
}

TEST_F(SourceFixture, SwitchingStreamAfterAnUnrecoverableFailure_TriesAgain)
{
    // Only attempt 0 fails, with a 404 that is unrecoverable for a direct camera.
    network.behaviour = [](int attempt) {
        Behaviour b;
        if (attempt == 0)
            b.setupFailure = failure(RTSPError::unexpectedStatus(404, QStringLiteral("Not Found")));
        return b;
    };
    auto source = makeSource();
    source->start();
    ASSERT_TRUE(runUntil([&] { return source->status().isError(); }));
    // Switching stream after that failure starts a new attempt, which succeeds.
    source->setUseSubStream(true);
    ASSERT_TRUE(runUntil([&] { return source->status().isLive(); }));
    source->stop();
}

TEST_F(SourceFixture, Listening_GetsAPlayerOnlyWhenTheStreamHasPlayableAudio)
{
    network.behaviour = [](int attempt) {
        Behaviour b;
        // First no audio, then an encoding nobody plays, then G.711.
        b.setup = setupFor(QStringLiteral("H264"),
                           attempt == 0       ? QString()
                               : attempt == 1 ? QStringLiteral("G726-32")
                                              : QStringLiteral("PCMU"));
        return b;
    };
    auto source = makeSource();
    // Listening is chosen before the first attempt starts.
    source->setListening(true);
    source->start();
    ASSERT_TRUE(runUntil([&] { return source->status().isLive(); }));
    EXPECT_FALSE(source->audioFormat());
    EXPECT_EQ(playersMade, 0);

    network.current->end(QStringLiteral("bye"));
    ASSERT_TRUE(runUntil([&] { return network.requests.size() == 2 && source->status().isLive(); }));
    EXPECT_FALSE(source->audioFormat());
    EXPECT_EQ(playersMade, 0);
    // Sent on the audio channel while attempt 1 has no player, so nothing plays it.
    network.current->send(2, rtpPacket(0, 1, 0, QByteArray(160, '\x7f'))); // ignored

    network.current->end(QStringLiteral("bye"));
    ASSERT_TRUE(runUntil([&] { return network.requests.size() == 3 && source->status().isLive(); }));
    ASSERT_TRUE(source->audioFormat());
    EXPECT_EQ(*source->audioFormat(), AudioFormat::muLaw(8000));
    // Only the PCMU attempt built a player.
    ASSERT_EQ(playersMade, 1);
    auto player = players.back().lock();
    ASSERT_TRUE(player);
    for (std::uint16_t i = 0; i < 10; ++i)
        network.current->send(2, rtpPacket(0, i, i * 160u, QByteArray(160, '\x7f')));
    player->waitUntilIdle();
    // Samples waiting or skipped show that the audio reached the player.
    EXPECT_GT(player->samples().available() + player->samples().skippedSamples(), 0);
    // Drops the test's own reference; without this the weak pointer checked below could not
    // expire.
    player.reset();

    // Silencing drops the player; the stream stays up.
    source->setListening(false);
    EXPECT_TRUE(players.back().expired());
    EXPECT_EQ(network.requests.size(), 3u);
    // Listening again builds a new player on the same connection.
    source->setListening(true);
    EXPECT_EQ(playersMade, 2);
    source->stop();
    // stop() drops the player but keeps the listening choice.
    EXPECT_TRUE(players.back().expired()) << "stop() stops and drops the player";
    EXPECT_TRUE(source->isListening());
}

// ---- frames and attempts ----

TEST_F(SourceFixture, Frames_ReachTheBoxAndSink_StopEmptiesTheBox_GenerationContinues)
{
    std::atomic<int> delivered = 0;
    auto source = makeSource();
    source->setFrameSink([&](const VideoFrame &) { ++delivered; });
    // The latest-frame box is empty before any attempt.
    EXPECT_FALSE(source->latestFrame());
    source->start();
    ASSERT_TRUE(runUntil([&] { return source->status().isLive(); }));
    EXPECT_TRUE(source->latestFrame());
    // Exactly one frame: the one packet play sends.
    EXPECT_EQ(delivered, 1);
    EXPECT_TRUE(source->canTalk());
    // The first attempt has generation 1.
    EXPECT_EQ(source->connectionGeneration(), 1);

    source->stop();
    // stop() empties the box and turns talking off.
    EXPECT_FALSE(source->latestFrame());
    EXPECT_FALSE(source->canTalk());
    // stop() leaves the generation alone; it rises only when the next attempt begins.
    EXPECT_EQ(source->connectionGeneration(), 1);
    // stop() destroyed the attempt's pipeline.
    EXPECT_FALSE(network.pipelines.back()->alive);
    source->start();
    ASSERT_TRUE(runUntil([&] { return source->status().isLive(); }));
    EXPECT_EQ(source->connectionGeneration(), 2);
    source->stop();
}

TEST_F(SourceFixture, FrameOfAStoppedOrSupersededAttempt_ChangesNothing)
{
    std::atomic<int> delivered = 0;
    auto source = makeSource();
    source->setFrameSink([&](const VideoFrame &) { ++delivered; });
    source->start();
    ASSERT_TRUE(runUntil([&] { return source->status().isLive(); }));
    // Kept so it can be called after its attempt has been superseded.
    const FrameSink firstAttempt = network.pipelines.at(0)->sink;

    // Superseded by a switch of stream: the new attempt never gets a frame of its own.
    network.behaviour = [](int) {
        // The next attempt never makes a frame, so any frame seen later could only come from an
        // older sink.
        Behaviour b;
        b.frameOnPlay = false;
        return b;
    };
    source->setUseSubStream(true);
    // The switch built the second pipeline synchronously.
    ASSERT_EQ(network.pipelines.size(), 2u);
    const int before = delivered;
    // A late frame from the superseded attempt.
    firstAttempt(testFrame());
    // Lets any queued handling of that frame run before checking.
    clock.settle();
    // Not delivered, not stored, and the status is still the new attempt's connecting.
    EXPECT_EQ(delivered, before);
    EXPECT_FALSE(source->latestFrame());
    EXPECT_EQ(source->status(), SourceStatus::connecting());

    // Stopped.
    const FrameSink secondAttempt = network.pipelines.at(1)->sink;
    source->stop();
    // A late frame from the stopped attempt.
    secondAttempt(testFrame());
    clock.settle();
    EXPECT_EQ(delivered, before);
    EXPECT_FALSE(source->latestFrame());
    EXPECT_EQ(source->status(), SourceStatus::idle());
    // Neither late frame produced a live line.
    EXPECT_TRUE(log.lines().size() == 1) << "only the first attempt's live line";
}

TEST_F(SourceFixture, StopWhileConnecting_EndsTheAttemptAndNothingFollows)
{
    network.behaviour = [](int) {
        Behaviour b;
        b.hangConnect = true;
        return b;
    };
    auto source = makeSource();
    source->start();
    // connect() is now parked.
    ASSERT_EQ(network.requests.size(), 1u);
    FakeConnection *connection = network.current;
    source->stop();
    // stop() closed the connection at once.
    EXPECT_TRUE(connection->isClosed());
    // Runs the queued resume; connect() then throws, yet the failure after stop adds no status and
    // no log line.
    clock.settle();
    EXPECT_EQ(recorder->statuses(),
              (std::vector<SourceStatus> { SourceStatus::connecting(), SourceStatus::idle() }));
    // No retry follows.
    EXPECT_EQ(network.requests.size(), 1u);
    EXPECT_TRUE(log.lines().empty());

    // Destroying a source whose attempt waits is safe too.
    source->start();
    // Destroys the source while its second attempt's connect() is parked; settle runs whatever
    // that left queued.
    source.reset();
    clock.settle();
    // No third request follows.
    EXPECT_EQ(network.requests.size(), 2u);
}

// ---- talk ----

struct TalkCase
{
    const char *name;
    CameraConfig camera;
    // The route the fixture's talk opener should receive.
    std::optional<TalkRoute> route; // nothing: fails with notConnected
};

class Talk : public SourceFixture, public testing::WithParamInterface<TalkCase>
{
};

TEST_P(Talk, RoutesByTransport)
{
    const TalkCase c = GetParam();
    auto source = makeSource(c.camera);
    try {
        // runTask drives openTalk to completion; only cases without a route are expected to throw
        // notConnected.
        test::runTask(source->openTalk());
        EXPECT_TRUE(c.route) << "expected notConnected";
    } catch (const TalkError &error) {
        EXPECT_EQ(error.kind(), TalkError::Kind::notConnected);
        EXPECT_FALSE(c.route);
    }
    if (c.route) {
        // Exactly one route was opened.
        ASSERT_EQ(talkRoutes.size(), 1u);
        EXPECT_EQ(talkRoutes.front(), *c.route);
    }
}

namespace {
CameraConfig withPort(CameraConfig camera, quint16 port)
{
    camera.port = port;
    return camera;
}
// Camera behind an NVR channel index; talk fails with notConnected even though a password is
// stored.
CameraConfig foscamNVR()
{
    CameraConfig camera = directCamera();
    camera.transport = NVRChannelIndex { 1 };
    return camera;
}
// A fresh id, so the store holds no password for it and talk fails with notConnected.
CameraConfig withoutPassword()
{
    CameraConfig camera = directCamera();
    camera.id = QUuid::createUuid();
    return camera;
}
} // namespace

// A direct camera on the default RTSP port 554 talks on 88; on any other port it talks on that
// port. The Reolink NVR route carries channel 3. The other NVR route carries the whole camera
// config and the password.
INSTANTIATE_TEST_SUITE_P(
    CameraSource, Talk,
    testing::Values(
        TalkCase { "DirectOn554TalksTo88", directCamera(),
                   TalkRoute { TalkRoute::FoscamDirect { QStringLiteral("10.0.0.7"), 88,
                                                         QStringLiteral("admin"), QStringLiteral("pw") } } },
        TalkCase { "DirectOn10554TalksTo10554", withPort(directCamera(), 10554),
                   TalkRoute { TalkRoute::FoscamDirect { QStringLiteral("10.0.0.7"), 10554,
                                                         QStringLiteral("admin"), QStringLiteral("pw") } } },
        TalkCase { "ReolinkNVRChannel", reolinkCamera(),
                   TalkRoute { TalkRoute::ReolinkNVR { QStringLiteral("10.0.0.7"), QStringLiteral("admin"),
                                                       QStringLiteral("pw"), 3 } } },
        TalkCase { "LumoraNVRWithToken", lumoraCamera(),
                   TalkRoute { TalkRoute::LumoraNVR { lumoraCamera(), QStringLiteral("pw") } } },
        TalkCase { "FoscamNVRChannelEvenWithPassword", foscamNVR(), std::nullopt },
        TalkCase { "NoStoredPassword", withoutPassword(), std::nullopt }),
    [](const auto &info) { return std::string(info.param.name); });

// A direct camera's talk goes to the camera itself; when nothing answers there, opening fails
// with an error to show and no channel.
TEST(CameraSourceTalk, NothingListeningOnTheTalkPort_Fails)
{
    // Takes a free local port and then closes the server, so nothing listens there when talk
    // connects.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    CameraConfig camera = withPort(directCamera(), port);
    camera.host = QStringLiteral("127.0.0.1");
    auto store = std::make_shared<MemoryCredentialStore>(QMap<QString, QString> {
        { kCameraId.toString(QUuid::WithoutBraces).toUpper(), QStringLiteral("pw") } });
    // Built without the fixture's dependencies, so no scripted talk opener is in play.
    CameraSource source(camera, store, false);
    // Opening fails by throwing an Error instead of returning a channel.
    EXPECT_THROW(test::runTask(source.openTalk()), Error);
}

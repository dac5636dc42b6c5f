/*
 * Tests LumoraPlaybackSession in two parts: its text and path helpers on their own, then whole
 * sessions against the NVR simulator started with --playback. A readyRead handler collects the
 * simulator's RTSP and ERROR log lines into Simulator::lines. Tests then compare requests() with
 * DESCRIBE, SETUP, PLAY and PAUSE lines built by path(), base() and range(), or count lines by
 * prefix. SessionFixture builds each session with a pipeline maker that counts the pipelines made
 * and the packets they get, split into shown and hidden. When the fixture ends it closes the
 * session and delivers deferred deletes until the QPointer clears, so no session outlives its
 * simulator.
 */
#include "Streaming/LumoraPlaybackSession.h"

#include "Base/Clock.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace daze;
using namespace daze::test;
using namespace std::chrono_literals;

namespace {

constexpr double kRecordingStart = 1717977600; // the simulator's default recording
// One day in seconds; kRecordingStart + kRecordingLength is where the recording ends.
constexpr double kRecordingLength = 86400;

// ---- pure helpers ----

TEST(LumoraPlaybackSessionTest, ClockText_IsTheWholeSecondInUTC)
{
    struct Row
    {
        double position;
        const char *text;
    };
    // The fraction is dropped. Negative and NaN positions give the epoch, and 1e12 gives the same
    // upper bound that playbackPath shows as start=4294967295.
    for (const Row &row : { Row { 1718000000.75, "20240610T061320Z" }, Row { 0, "19700101T000000Z" },
                            Row { -5, "19700101T000000Z" }, Row { 1e12, "21060207T062815Z" },
                            Row { std::nan(""), "19700101T000000Z" } }) {
        EXPECT_EQ(LumoraPlaybackSession::clockText(row.position), QString::fromLatin1(row.text))
            << row.position;
    }
}

TEST(LumoraPlaybackSessionTest, ScaleText_IsTheShortestExactDecimal)
{
    struct Row
    {
        double scale;
        const char *text;
    };
    // No trailing zeros: 1 is written "1", not "1.0", and 0.25 keeps its two digits.
    for (const Row &row : { Row { 1, "1" }, Row { 8, "8" }, Row { 32, "32" }, Row { 0.25, "0.25" },
                            Row { 0.5, "0.5" }, Row { 1.5, "1.5" } }) {
        EXPECT_EQ(LumoraPlaybackSession::scaleText(row.scale), QString::fromLatin1(row.text)) << row.scale;
    }
}

TEST(LumoraPlaybackSessionTest, PlaybackPath_EncodesTheIdAsOneSegmentAndRefusesControlCharacters)
{
    // 1718000000.75 becomes start=1718000000. 5e12 is capped at 4294967295. '/', '?' and '#' in
    // the id are percent-encoded, so the id stays one path segment. Empty, "..", a space and CR LF
    // throw an Error.
    EXPECT_EQ(LumoraPlaybackSession::playbackPath(QStringLiteral("front-door"), QStringLiteral("sub"),
                                                  1718000000.75),
              QStringLiteral("playback/front-door/sub?start=1718000000"));
    EXPECT_EQ(LumoraPlaybackSession::playbackPath(QStringLiteral("yard/2?x#"), QStringLiteral("main"), 5e12),
              QStringLiteral("playback/yard%2F2%3Fx%23/main?start=4294967295"));
    for (const QString &bad :
         { QString(), QStringLiteral(".."), QStringLiteral("a b"), QStringLiteral("a\r\nX: y") })
        EXPECT_THROW(LumoraPlaybackSession::playbackPath(bad, QStringLiteral("main"), 0), Error)
            << bad.toStdString();
}

// ---- against the simulator ----

// The Lumora NVR simulator with its playback listener, and the RTSP lines of its log.
struct Simulator
{
    PeerProcess peer;
    quint16 port = 0;
    QString fingerprint;
    QString fingerprintB;
    // Only lines starting with RTSP or ERROR are kept, in the order they arrived.
    QStringList lines;

    // The log's handler goes before the list it writes to.
    ~Simulator()
    {
        // lines is declared after peer, so it is destroyed first. The handler, which writes to
        // lines through this, has to be gone before then.
        QObject::disconnect(&peer.process(), &QProcess::readyReadStandardOutput, nullptr, nullptr);
    }

    // The script path and --playback go in front of the caller's flags. The port comes from the
    // later PLAYBACK line, not from READY; each wait is allowed 60 s.
    bool start(QStringList flags = {})
    {
        flags.prepend(QStringLiteral("--playback"));
        flags.prepend(peerScript(QStringLiteral("lumora_nvr.py")));
        const auto ready = peer.start(systemPython(), flags, QStringLiteral("READY"), 60s);
        if (!ready)
            return false;
        fingerprint = PeerProcess::field(*ready, QStringLiteral("fingerprint"));
        fingerprintB = PeerProcess::field(*ready, QStringLiteral("fingerprint_b"));
        const auto playback = peer.waitForLine(QStringLiteral("PLAYBACK"), 60s);
        if (!playback)
            return false;
        port = quint16(PeerProcess::field(*playback, QStringLiteral("port")).toUInt());
        // The handler's context object is the process, so the disconnect by sender in the
        // destructor removes it.
        QObject::connect(&peer.process(), &QProcess::readyReadStandardOutput, &peer.process(), [this] {
            // Only whole lines are read; a partial line stays buffered until the next signal.
            while (peer.process().canReadLine()) {
                const QString line = QString::fromUtf8(peer.process().readLine()).trimmed();
                if (line.startsWith(QLatin1String("RTSP")) || line.startsWith(QLatin1String("ERROR")))
                    lines << line;
            }
        });
        return port != 0;
    }

    // Unlike the talk tests, this waits for no OK reply; tests rely on later log lines instead.
    void control(const QByteArray &json) { peer.process().write(json + '\n'); }

    bool saw(const QString &prefix) const
    {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const QString &l) { return l.startsWith(prefix); });
    }
    bool waitFor(const QString &prefix, int count = 1)
    {
        // True once at least count lines start with prefix, within 30 s.
        return waitUntil([&] { return linesStarting(prefix).size() >= count; }, 30s);
    }
    QStringList linesStarting(const QString &prefix) const
    {
        QStringList out;
        for (const QString &l : lines) {
            if (l.startsWith(prefix))
                out << l;
        }
        return out;
    }
    // The requests in order, each once even when it was repeated with credentials:
    // "DESCRIBE /playback/cam3/sub?start=N range=- scale=- conn=1".
    QStringList requests() const
    {
        QStringList out;
        for (const QString &l : lines) {
            // Lines about the connection, the stream, handshakes and GET_PARAMETER are left out,
            // so only the requests the client sent remain.
            if (!l.startsWith(QLatin1String("RTSP ")) || l.startsWith(QLatin1String("RTSP OPEN"))
                || l.startsWith(QLatin1String("RTSP CLOSED")) || l.startsWith(QLatin1String("RTSP STREAM"))
                || l.startsWith(QLatin1String("RTSP HANGUP")) || l.startsWith(QLatin1String("RTSP HANDSHAKE"))
                || l.startsWith(QLatin1String("RTSP GET_PARAMETER")))
                continue;
            // mid(5) drops the "RTSP " prefix. Only back-to-back duplicates collapse, so a request
            // repeated later, after another one, appears twice.
            const QString request = l.mid(5);
            if (out.isEmpty() || out.last() != request)
                out << request;
        }
        return out;
    }
    QStringList errors() const { return linesStarting(QStringLiteral("ERROR")); }
};

struct SessionFixture
{
    Simulator sim;
    // The session reports its status to this source, and tests read that status.
    std::unique_ptr<NVRPlaybackChannelSource> source = std::make_unique<NVRPlaybackChannelSource>(0);
    std::shared_ptr<LumoraPlaybackFeed> feed = std::make_shared<LumoraPlaybackFeed>(Clock::system());
    QPointer<LumoraPlaybackSession> session;
    // Atomic because the sinks can run on the stream's reading thread.
    std::atomic<int> shown { 0 };
    std::atomic<int> hidden { 0 };
    std::atomic<int> pipelines { 0 };
    QStringList logLines;

    bool start(QStringList flags = {}) { return sim.start(std::move(flags)); }

    // A session for `cameraID` whose pipeline counts what it gets.
    void open(const QString &cameraID, bool hasSub, bool preferSub,
              const QString &token = QStringLiteral("device-token"),
              std::optional<QString> pin = std::nullopt)
    {
        LumoraPlaybackSession::Parameters p;
        p.host = QStringLiteral("127.0.0.1");
        p.port = sim.port;
        p.username = QStringLiteral("admin");
        p.token = token;
        // Pins the simulator's own fingerprint unless the caller gives another.
        p.fingerprint = pin.value_or(sim.fingerprint);
        p.camera = LumoraNVRChannel { cameraID, 0, p.fingerprint, hasSub };
        p.preferSubStream = preferSub;
        session = new LumoraPlaybackSession(p, source.get(), feed, Clock::system());
        // Counts each pipeline made; its sink counts each packet as shown or hidden, following the
        // flag it is called with.
        session->setPipelineMaker(
            [this](const SDPSession::Media &) -> std::optional<LumoraPlaybackSession::PacketSink> {
                ++pipelines;
                return LumoraPlaybackSession::PacketSink(
                    [this](const RTPPacket &, bool show) { ++(show ? shown : hidden); });
            });
    }

    ~SessionFixture()
    {
        if (session)
            session->close();
        // A deleteLater() made outside any event loop is only run by an explicit send.
        waitUntil(
            [&] {
                // Keeps delivering deferred deletes until the QPointer clears, up to 30 s.
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return !session;
            },
            30s);
    }

    bool waitForStatus(SourceStatus::Kind kind)
    {
        return waitUntil([&] { return source->status().kind() == kind; }, 30s);
    }
};

QString path(const char *camera, const char *stream, double position)
{
    // The position is cut to whole seconds (1718000000.75 gives 1718000000). Camera and stream are
    // inserted as given, without encoding.
    return QStringLiteral("/playback/%1/%2?start=%3")
        .arg(QLatin1String(camera), QLatin1String(stream))
        .arg(qint64(position));
}

// The session's base, which the recorder names in Content-Base: PLAY and PAUSE go there.
QString base(const char *camera, const char *stream, double position)
{
    return path(camera, stream, position) + u'/';
}

QString range(double position)
{
    // An open-ended clock range starting at the position's whole second, written as clockText
    // writes it.
    return QStringLiteral("range=clock=") + LumoraPlaybackSession::clockText(position) + u'-';
}

} // namespace

TEST(LumoraPlaybackSessionServerTest, SubNotFound_FallsBackToMain_AndAPreviewPausesAfterItsPicture)
{
    SessionFixture f;
    ASSERT_TRUE(f.start()) << f.sim.peer.errorOutput().toStdString();
    // The 0.75 s fraction appears nowhere in the requests, since path and range both cut it off.
    const double at = kRecordingStart + 3600 + 0.75;
    f.open(QStringLiteral("cam3"), true, true);
    // The preferred sub stream is missing, so conn=1 gets only a DESCRIBE and main is asked for on
    // conn=2. The preview's PLAY goes out at scale 1 although 8 was asked for, and its PAUSE comes
    // last.
    f.session->play(at, 8, true);
    ASSERT_TRUE(f.sim.waitFor(QStringLiteral("RTSP PAUSE")));
    EXPECT_EQ(
        f.sim.requests(),
        (QStringList { QStringLiteral("DESCRIBE %1 range=- scale=- conn=1").arg(path("cam3", "sub", at)),
                       QStringLiteral("DESCRIBE %1 range=- scale=- conn=2").arg(path("cam3", "main", at)),
                       QStringLiteral("SETUP /playback/cam3/main/trackID=0 range=- scale=- conn=2"),
                       QStringLiteral("PLAY %1 %2 scale=1 conn=2").arg(base("cam3", "main", at), range(at)),
                       QStringLiteral("PAUSE %1 range=- scale=- conn=2").arg(base("cam3", "main", at)) }));
    EXPECT_GE(f.shown.load(), 1) << "the preview waited for a picture";
    EXPECT_TRUE(f.sim.errors().isEmpty()) << f.sim.errors().join(u'\n').toStdString();
}

// A recorder that takes 8 s to send the first picture of a stream: a paused seek still shows
// that picture before its PAUSE, and a resume asked while a preview waits goes out without
// waiting for it (the preview's PAUSE first, so that the resume starts where it stands).
TEST(LumoraPlaybackSessionServerTest, APreviewWaitsForALateFirstPictureButNotForTheNextRequest)
{
    SessionFixture f;
    // The simulator holds back the first picture of each stream for 8 s.
    ASSERT_TRUE(f.start({ QStringLiteral("--playback-first-picture-delay"), QStringLiteral("8") }));
    f.open(QStringLiteral("cam3"), false, false);
    const double at = kRecordingStart + 600;
    f.session->play(at, 1, true);
    ASSERT_TRUE(f.sim.waitFor(QStringLiteral("RTSP PAUSE")));
    EXPECT_GE(f.shown.load(), 1) << "paused before the picture came";

    const double later = at + 60;
    f.session->play(later, 1, true);
    // Two STREAM lines: the first preview's and the second's. The three PLAY lines awaited next
    // are two previews and the resume.
    ASSERT_TRUE(f.sim.waitFor(QStringLiteral("RTSP STREAM"), 2));
    f.session->resume(1, later);
    ASSERT_TRUE(f.sim.waitFor(QStringLiteral("RTSP PLAY"), 3));
    // The simulator holds each stream's first picture 8 s: had the resume waited for the
    // preview's, the simulator would have sent it before the resume's PLAY came.
    // Where in the log the n-th line (from 1) starting with the prefix is; the log's end if none.
    const auto nth = [&](const QString &prefix, int n) {
        // --n counts matches down to the n-th. A line that never appears counts as the log's end,
        // so it sorts after any line that does.
        for (qsizetype i = 0; i < f.sim.lines.size(); ++i) {
            if (f.sim.lines[i].startsWith(prefix) && --n == 0)
                return i;
        }
        return f.sim.lines.size();
    };
    EXPECT_LT(nth(QStringLiteral("RTSP PLAY"), 3), nth(QStringLiteral("RTSP HELD-PICTURE"), 2))
        << "the resume waited for the preview's picture\n"
        << f.sim.lines.join(u'\n').toStdString();
    const int shownBefore = f.shown.load();
    EXPECT_TRUE(waitUntil([&] { return f.shown.load() > shownBefore; }, 30s))
        << "the resumed stream shows nothing";
    EXPECT_TRUE(f.sim.errors().isEmpty()) << f.sim.errors().join(u'\n').toStdString();
}

TEST(LumoraPlaybackSessionServerTest, BurstOfSeeks_SendsOnePlay_AndALaterSeekOnlyAPlay)
{
    SessionFixture f;
    ASSERT_TRUE(f.start());
    f.open(QStringLiteral("cam3"), false, true);
    const double last = kRecordingStart + 500;
    for (double at : { kRecordingStart + 100, kRecordingStart + 200, kRecordingStart + 300, last })
        f.session->play(at, 1, false);
    ASSERT_TRUE(f.sim.waitFor(QStringLiteral("RTSP STREAM")));
    ASSERT_TRUE(waitUntil([&] { return f.feed->position().has_value(); }, 30s));
    const double next = kRecordingStart + 7000;
    // Once the stream is playing, a new seek is only a PLAY with a new range, sent on the same
    // connection.
    f.session->play(next, 1, false);
    ASSERT_TRUE(f.sim.waitFor(QStringLiteral("RTSP STREAM"), 2));
    EXPECT_EQ(
        f.sim.requests(),
        (QStringList {
            QStringLiteral("DESCRIBE %1 range=- scale=- conn=1").arg(path("cam3", "main", last)),
            QStringLiteral("SETUP /playback/cam3/main/trackID=0 range=- scale=- conn=1"),
            QStringLiteral("PLAY %1 %2 scale=1 conn=1").arg(base("cam3", "main", last), range(last)),
            QStringLiteral("PLAY %1 %2 scale=1 conn=1").arg(base("cam3", "main", last), range(next)) }));
    EXPECT_EQ(f.sim.linesStarting(QStringLiteral("RTSP OPEN")).size(), 1);
    ASSERT_TRUE(waitUntil([&] { return f.feed->position() && *f.feed->position() >= next; }, 30s));
    // The feed has reached the new place and is within 30 s past it.
    EXPECT_LT(*f.feed->position(), next + 30);
}

// A playing stream is read on its connection's own thread, off the main thread; a seek on that
// same connection still hands its new pipeline the new stream from its first packet, which
// carries the key frame every later picture needs.
TEST(LumoraPlaybackSessionServerTest, AStreamIsReadOffTheMainThread_AndASeekStartsItsPipelineAtItsKeyFrame)
{
    SessionFixture f;
    ASSERT_TRUE(f.start());
    f.open(QStringLiteral("cam3"), false, false);
    const auto mainThread = std::this_thread::get_id();
    // Shared with the sinks, which the reading thread may still call while this test ends.
    struct Seen
    {
        std::mutex lock;
        QList<int> firstUnits; // the NAL unit type each pipeline's first packet starts
        QList<bool> offMain; // per pipeline: every packet it got came on another thread
    };
    const auto seen = std::make_shared<Seen>();
    f.session->setPipelineMaker(
        [seen, mainThread](const SDPSession::Media &) -> std::optional<LumoraPlaybackSession::PacketSink> {
            std::lock_guard guard(seen->lock);
            // The index is fixed when the pipeline is made; its offMain slot starts true and is
            // and-ed with every packet's thread check.
            const qsizetype index = seen->offMain.size();
            seen->offMain.append(true);
            return LumoraPlaybackSession::PacketSink([seen, mainThread, index](const RTPPacket &packet,
                                                                               bool) {
                std::lock_guard guard(seen->lock);
                // Records only a pipeline's first non-empty packet, while the list holds exactly
                // index entries.
                if (seen->firstUnits.size() == index && !packet.payload.isEmpty()) {
                    // The low five bits are the NAL unit type. A fragmented unit, type 28, carries
                    // the real type in its second byte's low five bits.
                    const int type = packet.payload[0] & 0x1F;
                    seen->firstUnits.append(type == 28 && packet.payload.size() > 1 ? packet.payload[1] & 0x1F
                                                                                    : type);
                }
                seen->offMain[index] = seen->offMain[index] && std::this_thread::get_id() != mainThread;
            });
        });
    const auto pipelinesStarted = [&](qsizetype count) {
        return waitUntil(
            [&] {
                std::lock_guard guard(seen->lock);
                return seen->firstUnits.size() >= count;
            },
            30s);
    };
    f.session->play(kRecordingStart + 100, 1, false);
    ASSERT_TRUE(pipelinesStarted(1));
    ASSERT_TRUE(f.sim.waitFor(QStringLiteral("RTSP STREAM")));
    ASSERT_TRUE(waitUntil([&] { return f.feed->position().has_value(); }, 30s));
    f.session->play(kRecordingStart + 7000, 1, false);
    ASSERT_TRUE(pipelinesStarted(2));
    EXPECT_EQ(f.sim.linesStarting(QStringLiteral("RTSP OPEN")).size(), 1);
    std::lock_guard guard(seen->lock);
    // 1 is a picture that refers to others; a stream starts with its key frame's units.
    EXPECT_NE(seen->firstUnits[1], 1);
    EXPECT_TRUE(seen->offMain[1]);
}

TEST(LumoraPlaybackSessionServerTest, SpeedChange_KeepsTheStreamInPlaceOrRestartsIt)
{
    // With continuation the speed change keeps one stream and the feed reports didContinue. With
    // --playback-no-continue the simulator starts a second stream. Either way a second pipeline is
    // made.
    for (const bool continues : { true, false }) {
        SCOPED_TRACE(continues ? "in place" : "restarted");
        SessionFixture f;
        ASSERT_TRUE(
            f.start(continues ? QStringList {} : QStringList { QStringLiteral("--playback-no-continue") }));
        f.open(QStringLiteral("cam3"), false, false);
        f.session->play(kRecordingStart + 1000, 1, false);
        ASSERT_TRUE(f.sim.waitFor(QStringLiteral("RTSP STREAM")));
        ASSERT_TRUE(waitUntil([&] { return f.feed->frames() > 0; }, 30s));
        f.session->changeSpeed(8, kRecordingStart + 1000);
        ASSERT_TRUE(f.sim.waitFor(QStringLiteral("RTSP PLAY"), 2));
        // No range is sent, so the stream is asked to carry on from where it stands, now at scale
        // 8.
        EXPECT_TRUE(f.sim.requests().last().contains(QStringLiteral("range=- scale=8")));
        ASSERT_TRUE(waitUntil(
            [&] {
                return f.sim.linesStarting(QStringLiteral("RTSP STREAM")).size() == (continues ? 1 : 2)
                    && f.feed->didContinue() == continues;
            },
            30s));
        EXPECT_EQ(f.pipelines.load(), 2);
    }
}

TEST(LumoraPlaybackSessionServerTest, ResumeAfterTheServerClosed_StartsANewConnection)
{
    SessionFixture f;
    ASSERT_TRUE(f.start({ QStringLiteral("--playback-close-after-play") }));
    f.open(QStringLiteral("cam3"), false, false);
    const double at = kRecordingStart + 2000;
    f.session->play(at, 1, false);
    // The server hangs up right after PLAY without a picture: the tile goes idle.
    ASSERT_TRUE(f.waitForStatus(SourceStatus::Kind::idle));
    // Clears the simulator's playback state so the new connection is not closed after its PLAY as
    // well.
    f.sim.control(R"({"playback": {"clear": true}})");
    f.session->pause();
    // The ended connection gets no PAUSE. The resume opens conn=2 and plays from the given
    // position at scale 2.
    f.session->resume(2, at);
    ASSERT_TRUE(f.sim.waitFor(QStringLiteral("RTSP STREAM")));
    const QStringList requests = f.sim.requests();
    EXPECT_FALSE(requests.filter(QStringLiteral("PAUSE")).size()) << "no PAUSE on an ended connection";
    EXPECT_EQ(requests.last(),
              QStringLiteral("PLAY %1 %2 scale=2 conn=2").arg(base("cam3", "main", at), range(at)));
}

TEST(LumoraPlaybackSessionServerTest, Failures_ShowTheirSentence)
{
    struct Row
    {
        const char *name;
        QStringList flags;
        QString token;
        bool pinB;
        double at;
        QString status;
    };
    const std::vector<Row> rows = {
        { "past the end",
          {},
          QStringLiteral("device-token"),
          false,
          kRecordingStart + kRecordingLength + 10,
          QStringLiteral("No recording at or after this time") },
        { "unknown camera",
          {},
          QStringLiteral("device-token"),
          false,
          kRecordingStart,
          QStringLiteral("No recording at or after this time") },
        { "refused token",
          {},
          QStringLiteral("wrong-token"),
          false,
          kRecordingStart,
          QStringLiteral("The NVR refused the device token") },
        { "certificate B",
          { QStringLiteral("--playback-serve-b") },
          QStringLiteral("device-token"),
          false,
          kRecordingStart,
          QStringLiteral("The NVR's certificate is not the one trusted when it was added. If the NVR "
                         "renewed it, add the NVR again (+ → Add NVR…) to trust the new one.") },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SessionFixture f;
        ASSERT_TRUE(f.start(row.flags));
        // Only the "unknown camera" row asks for a camera the simulator does not have.
        f.open(QString::fromLatin1(std::string_view(row.name) == "unknown camera" ? "nope" : "cam3"), false,
               false, row.token);
        f.session->play(row.at, 1, false);
        ASSERT_TRUE(f.waitForStatus(SourceStatus::Kind::error));
        EXPECT_EQ(f.source->status().errorText(), row.status);
    }
}

// A server whose certificate a CA issued: playback holds to the leaf's pin, and another leaf
// under the same CA is refused.
TEST(LumoraPlaybackSessionServerTest, ACASignedServer_PlaysOnItsLeafsPin)
{
    SessionFixture f;
    ASSERT_TRUE(f.start({ QStringLiteral("--ca-signed") })) << f.sim.peer.errorOutput().toStdString();
    f.open(QStringLiteral("cam3"), false, false);
    f.session->play(kRecordingStart + 60, 1, false);
    ASSERT_TRUE(waitUntil([&] { return f.shown.load() > 0; }, 30s));
    EXPECT_TRUE(f.sim.errors().isEmpty()) << f.sim.errors().join(u'\n').toStdString();

    SessionFixture other;
    ASSERT_TRUE(other.start({ QStringLiteral("--ca-signed"), QStringLiteral("--playback-serve-b") }));
    other.open(QStringLiteral("cam3"), false, false);
    other.session->play(kRecordingStart + 60, 1, false);
    ASSERT_TRUE(other.waitForStatus(SourceStatus::Kind::error));
    EXPECT_TRUE(other.source->status().errorText().startsWith(
        QStringLiteral("The NVR's certificate is not the one trusted")))
        << other.source->status().errorText().toStdString();
}

TEST(LumoraPlaybackSessionServerTest, AfterNoRecording_TheNextSeekUsesTheSameConnection)
{
    SessionFixture f;
    ASSERT_TRUE(f.start());
    f.open(QStringLiteral("cam3"), false, false);
    f.session->play(kRecordingStart + kRecordingLength + 10, 1, false);
    ASSERT_TRUE(f.waitForStatus(SourceStatus::Kind::error));
    // After a no-recording error, the next seek must stream on the same connection, so only one
    // RTSP OPEN is logged.
    f.session->play(kRecordingStart + 10, 1, false);
    ASSERT_TRUE(f.sim.waitFor(QStringLiteral("RTSP STREAM")));
    EXPECT_EQ(f.sim.linesStarting(QStringLiteral("RTSP OPEN")).size(), 1);
}

TEST(LumoraPlaybackSessionServerTest, Close_EndsQueuedWorkAndTheConnectionBeingOpened)
{
    SessionFixture f;
    ASSERT_TRUE(f.start());
    f.open(QStringLiteral("cam3"), false, false);
    // The simulator is held still, so the first play is surely still opening when close comes.
    ::kill(pid_t(f.sim.peer.pid()), SIGSTOP);
    f.session->play(kRecordingStart + 100, 1, false);
    spinFor(50ms); // lets the queue begin the first play; correctness does not depend on it
    f.session->play(kRecordingStart + 200, 1, false);
    f.session->close();
    ::kill(pid_t(f.sim.peer.pid()), SIGCONT);
    ASSERT_TRUE(waitUntil(
        [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return !f.session;
        },
        40s))
        << "the session frees itself after its last work";
    // Whatever reached the simulator is logged before its connection's end.
    if (f.sim.saw(QStringLiteral("RTSP OPEN"))) {
        EXPECT_TRUE(f.sim.waitFor(QStringLiteral("RTSP CLOSED")));
    }
    // Neither queued play may reach a PLAY, and the source keeps its connecting status, with
    // nothing shown.
    EXPECT_TRUE(f.sim.requests().filter(QStringLiteral("PLAY")).isEmpty())
        << f.sim.requests().join(u'\n').toStdString();
    EXPECT_EQ(f.source->status(), SourceStatus::connecting()) << "a closed session shows nothing";
}

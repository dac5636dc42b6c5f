// The live detection stream: the Server-Sent-Events accumulator, the payload reader, the
// status check, and the whole path against the simulator's live stream.
#include "Base/Clock.h"
#include "Protocols/Lumora/LumoraNVRAPI.h"
#include "Protocols/Lumora/LumoraNVRError.h"
#include "Protocols/Lumora/LumoraReplyLineStream.h"
#include "Protocols/Lumora/PinnedHTTPSTransport.h"
#include "Protocols/Lumora/ServerSentEvents.h"
#include "support/TestSupport.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <deque>

using namespace daze;
using namespace std::chrono_literals;
using Kind = LumoraNVRError::Kind;
using LiveEvent = LumoraNVRAPI::LiveEvent;

namespace {

// Reads an ISO 8601 time, milliseconds allowed, and converts it to UTC for comparison with parsed
// events.
QDateTime utc(const char *text)
{
    return QDateTime::fromString(QLatin1String(text), Qt::ISODateWithMs).toUTC();
}

// Runs the task with a 40 s limit and returns the LumoraNVRError it throws, or nullopt if it
// finishes; its result is thrown away and any other exception passes through.
template<typename T>
std::optional<LumoraNVRError> failureOf(QCoro::Task<T> task)
{
    try {
        test::runTask(std::move(task), 40s);
    } catch (const LumoraNVRError &error) {
        return error;
    }
    return std::nullopt;
}

// ---- feed ----

struct FeedCase
{
    const char *name;
    QStringList lines;
    QStringList payloads;
};

TEST(ServerSentEvents, FeedCutsLinesIntoPayloads)
{
    // Each case feeds lines in order and lists the payloads that come out: one space after "data:"
    // is dropped, data lines join with a newline, a blank line ends the event, and only a
    // lower-case "data" name followed by a colon counts.
    const QList<FeedCase> cases = {
        { "split object",
          { "data: {\"id\":1,", "data: \"camera\":\"c\"}", "" },
          { "{\"id\":1,\n\"camera\":\"c\"}" } },
        { "no space", { "data:x", "" }, { "x" } },
        { "two spaces keep one", { "data:  x", "" }, { " x" } },
        { "empty data line", { "data:", "" }, { "" } },
        { "empty data lines join", { "data:", "data:", "" }, { "\n" } },
        { "blank without data", { "", "" }, {} },
        { "two blanks after one event", { "data: a", "", "" }, { "a" } },
        { "fields and comments ignored",
          { "event: detection", "data: a", "id: 7", ": keep-alive", "retry: 10", "data: b", "" },
          { "a\nb" } },
        { "upper case DATA is no field", { "DATA: a", "" }, {} },
        { "data without colon is no field", { "data", "" }, {} },
        { "unfinished event is kept back", { "data: a" }, {} },
    };
    for (const FeedCase &row : cases) {
        ServerSentEvents events;
        QStringList payloads;
        for (const QString &line : row.lines) {
            // feed gives a payload only on the blank line that closes an event holding at least
            // one data line.
            if (const std::optional<QString> payload = events.feed(line))
                payloads.append(*payload);
        }
        EXPECT_EQ(payloads, row.payloads) << row.name;
    }
}

TEST(ServerSentEvents, AnEventOverOneMebibyteFails)
{
    ServerSentEvents events;
    // Each line carries 524,288 characters of data: the first leaves the event under a mebibyte,
    // the second takes it past 1,048,576 and feed throws.
    const QString half = QStringLiteral("data: ") + QString(512 * 1024, u'x');
    EXPECT_FALSE(events.feed(half));
    try {
        events.feed(half);
        ADD_FAILURE() << "no failure";
    } catch (const LumoraNVRError &error) {
        EXPECT_EQ(error.kind(), Kind::malformedResponse);
    }
}

// ---- liveEvent(from:) ----

struct PayloadCase
{
    const char *payload;
    std::optional<LiveEvent> event;
};

TEST(LumoraLiveEvent, PayloadsAreReadMemberByMember)
{
    const QDateTime start = utc("2024-05-01T12:00:00.250Z");
    const QDateTime whole = utc("2024-05-01T12:00:00Z");
    // The id must be a JSON integer and is kept exact past 2^53 (9007199254740993 is 2^53 + 1),
    // while 1e300 is refused; camera and kind must be strings and start a time like those above;
    // end is optional, and null, a word or a number there just leaves it empty.
    const QList<PayloadCase> cases = {
        { R"({"id":7,"camera":"cam1","kind":"person","start":"2024-05-01T12:00:00.250Z"})",
          LiveEvent { 7, "cam1", "person", start, std::nullopt } },
        { R"({"id":7,"camera":"cam1","kind":"person","start":"2024-05-01T12:00:00Z","end":"2024-05-01T12:00:30Z"})",
          LiveEvent { 7, "cam1", "person", whole, whole.addSecs(30) } },
        { R"({"id":7,"camera":"cam1","kind":"person","start":"2024-05-01T12:00:00Z","end":null})",
          LiveEvent { 7, "cam1", "person", whole, std::nullopt } },
        { R"({"id":7,"camera":"cam1","kind":"person","start":"2024-05-01T12:00:00Z","end":"soon"})",
          LiveEvent { 7, "cam1", "person", whole, std::nullopt } },
        { R"({"id":7,"camera":"cam1","kind":"person","start":"2024-05-01T12:00:00Z","end":5})",
          LiveEvent { 7, "cam1", "person", whole, std::nullopt } },
        // Passed on unchanged: the monitor decides what it knows.
        { R"({"id":-3,"camera":"x","kind":"unicorn","start":"2024-05-01T12:00:00Z"})",
          LiveEvent { -3, "x", "unicorn", whole, std::nullopt } },
        { R"({"id":9007199254740993,"camera":"c","kind":"k","start":"2024-05-01T12:00:00Z"})",
          LiveEvent { 9007199254740993, "c", "k", whole, std::nullopt } },
        { R"({"id":"7","camera":"cam1","kind":"person","start":"2024-05-01T12:00:00Z"})", std::nullopt },
        { R"({"id":7,"kind":"person","start":"2024-05-01T12:00:00Z"})", std::nullopt },
        { R"({"id":7,"camera":"cam1","kind":1,"start":"2024-05-01T12:00:00Z"})", std::nullopt },
        { R"({"id":7,"camera":"cam1","kind":"person","start":"2024-05-01 12:00:00"})", std::nullopt },
        { R"({"id":7,"camera":"cam1","kind":"person"})", std::nullopt },
        { R"({"id":1e300,"camera":"cam1","kind":"person","start":"2024-05-01T12:00:00Z"})", std::nullopt },
        { R"([{"id":7}])", std::nullopt },
        { R"({"id":7,)", std::nullopt },
        { "", std::nullopt },
    };
    for (const PayloadCase &row : cases)
        EXPECT_EQ(LumoraNVRAPI::liveEvent(QString::fromUtf8(row.payload)), row.event) << row.payload;
}

// ---- the status check, over a scripted transport ----

class ScriptedLines : public LumoraLineStream
{
public:
    explicit ScriptedLines(QStringList lines)
        : m_lines(std::move(lines))
    { }
    // Hands out the lines in order, then nullopt; reads counts each call, including those after
    // the end.
    QCoro::Task<std::optional<QString>> next() override
    {
        ++reads;
        if (m_lines.isEmpty())
            co_return std::nullopt;
        co_return m_lines.takeFirst();
    }
    int reads = 0;

private:
    QStringList m_lines;
};

// Answers each lines call with the scripted status and a fresh ScriptedLines holding a copy of
// script, keeping a plain pointer to it in stream while the LumoraLines owns it.
class ScriptedTransport : public LumoraNVRTransport
{
public:
    int status = 200;
    QStringList script;
    QList<HTTPRequest> requests;
    ScriptedLines *stream = nullptr;

    QCoro::Task<HTTPResponse> send(HTTPRequest) override { co_return HTTPResponse {}; }
    QCoro::Task<LumoraLines> lines_(HTTPRequest request)
    {
        requests.append(request);
        auto made = std::make_unique<ScriptedLines>(script);
        stream = made.get();
        co_return LumoraLines { status, std::move(made) };
    }
    // The cancellation is dropped and the request passed on to lines_.
    QCoro::Task<LumoraLines> lines(HTTPRequest request, std::shared_ptr<const Cancellation>) override
    {
        return lines_(std::move(request));
    }
};

TEST(LumoraLiveEvents, OnlyTwoHundredOpensTheStream)
{
    // Only 200 opens the stream; 401 is unauthorized and every other status here, 0 included, a
    // refusal carrying that status and empty text.
    const QList<std::pair<int, std::optional<LumoraNVRError>>> cases = {
        { 200, std::nullopt },
        { 401, LumoraNVRError::unauthorized() },
        { 204, LumoraNVRError::refused(204, QString()) },
        { 503, LumoraNVRError::refused(503, QString()) },
        { 0, LumoraNVRError::refused(0, QString()) },
        { 403, LumoraNVRError::refused(403, QString()) },
    };
    for (const auto &[status, failure] : cases) {
        auto transport = std::make_shared<ScriptedTransport>();
        transport->status = status;
        // The script holds an error body; each refusal's text staying empty shows the body of a
        // refused answer is not read.
        transport->script = { "data: {\"error\":\"body must stay unread\"}", "" };
        const LumoraNVRAPI api(QStringLiteral("::1"), 8443, QStringLiteral("tok"), transport);
        EXPECT_EQ(failureOf(api.liveEvents()), failure) << status;
        ASSERT_EQ(transport->requests.size(), 1);
        if (status != 200)
            continue;
        const HTTPRequest &request = transport->requests[0];
        // The IPv6 host is bracketed in the URL, and the request is a GET asking for an event
        // stream with a 60 s timeout.
        EXPECT_EQ(request.url.toString(), QStringLiteral("https://[::1]:8443/api/v1/events/stream"));
        EXPECT_EQ(request.method, QByteArray("GET"));
        EXPECT_TRUE(
            request.headers.contains(qMakePair(QByteArray("Accept"), QByteArray("text/event-stream"))));
        EXPECT_TRUE(
            request.headers.contains(qMakePair(QByteArray("Authorization"), QByteArray("Bearer tok"))));
        EXPECT_EQ(request.timeout, std::optional<std::chrono::milliseconds>(60s));
    }
}

TEST(LumoraLiveEvents, ABadAddressIsAMalformedResponse)
{
    auto transport = std::make_shared<ScriptedTransport>();
    // A host holding a space and a slash makes no URL, so liveEvents fails as a malformed response
    // before anything reaches the transport.
    const LumoraNVRAPI api(QStringLiteral("bad host/x"), 8443, std::nullopt, transport);
    EXPECT_EQ(failureOf(api.liveEvents()), LumoraNVRError::malformedResponse());
    EXPECT_TRUE(transport->requests.isEmpty());
}

TEST(LumoraLiveEvents, UnreadablePayloadsAreSkippedAndAnUnfinishedEventIsLost)
{
    auto transport = std::make_shared<ScriptedTransport>();
    // The first event has a string id and is skipped; the second spans two data lines around a
    // comment, which feed ignores, and is read as id 2; the third never gets its closing blank
    // line, so when the script runs out next gives nullopt.
    transport->script = {
        ": hello",
        "data: {\"id\":\"1\",\"camera\":\"c\",\"kind\":\"person\",\"start\":\"2024-05-01T12:00:00Z\"}",
        "",
        "data: {\"id\":2,\"camera\":\"c\",",
        ": keep-alive between two data lines",
        "data: \"kind\":\"person\",\"start\":\"2024-05-01T12:00:00Z\"}",
        "",
        "data: {\"id\":3,\"camera\":\"c\",\"kind\":\"person\",\"start\":\"2024-05-01T12:00:00Z\"}",
    };
    const LumoraNVRAPI api(QStringLiteral("h"), 1, std::nullopt, transport);
    std::unique_ptr<LumoraLiveEvents> events = test::runTask(api.liveEvents());
    const auto first = test::runTask(events->next());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, 2);
    EXPECT_EQ(test::runTask(events->next()), std::nullopt);
}

// ---- against the simulator ----

class LumoraLiveStreamServerTest : public ::testing::Test
{
protected:
    // Starts one simulator for the whole suite and reads its port and fingerprint from its ready
    // line.
    static void SetUpTestSuite()
    {
        s_peer = new test::PeerProcess;
        const auto ready
            = s_peer->start(test::systemPython(),
                            { test::peerScript(QStringLiteral("lumora_nvr.py")), QStringLiteral("--live") });
        ASSERT_TRUE(ready) << s_peer->errorOutput().toStdString();
        s_port = quint16(test::PeerProcess::field(*ready, QStringLiteral("port")).toUInt());
        s_fingerprint = test::PeerProcess::field(*ready, QStringLiteral("fingerprint"));
    }
    static void TearDownTestSuite()
    {
        delete s_peer;
        s_peer = nullptr;
    }
    // Lets queued events run for 20 ms after each test.
    void TearDown() override { test::spinFor(20ms); }

    // Sends one JSON line to the simulator's input and waits for its OK; a failed wait fails the
    // test, but the ASSERT returns only from this helper.
    static void control(const QByteArray &json)
    {
        s_peer->process().write(json + '\n');
        ASSERT_TRUE(s_peer->waitForLine(QStringLiteral("OK"))) << json.constData();
    }
    // Each client shares the fixture's pinned transport; the default token opens the stream,
    // unlike "nobody".
    LumoraNVRAPI client(QString token = QStringLiteral("device-token"))
    {
        return LumoraNVRAPI(QStringLiteral("127.0.0.1"), s_port, token, m_transport);
    }
    // Opens the stream and waits until the simulator holds it.
    std::unique_ptr<LumoraLiveEvents> open()
    {
        auto events = test::runTask(client().liveEvents());
        EXPECT_TRUE(s_peer->waitForLine(QStringLiteral("LIVE OPEN")));
        return events;
    }

    // Built for each test, after SetUpTestSuite has set s_fingerprint, and pinned to it.
    std::shared_ptr<PinnedHTTPSTransport> m_transport
        = std::make_shared<PinnedHTTPSTransport>(s_fingerprint, Clock::system());
    static inline test::PeerProcess *s_peer = nullptr;
    static inline quint16 s_port = 0;
    static inline QString s_fingerprint;
};

TEST_F(LumoraLiveStreamServerTest, InjectedDetectionsArriveAndAHangUpMidEventEndsNormally)
{
    auto events = open();
    // One control line each (the simulator reads lines).
    control(
        R"({"detect": [{"id": 1, "camera": "cam1", "kind": "person", "start": "2024-05-01T12:00:00.250Z", )"
        R"("split": true}, {"id": 2, "raw": {"id": "2", "camera": "cam1", "kind": "person", )"
        R"("start": "2024-05-01T12:00:00Z"}}, {"id": 3, "camera": "elsewhere", "kind": "unicorn", )"
        R"("start": "2024-05-01T12:00:00Z", "end": "2024-05-01T12:00:09Z"}]})");
    // An event's first data line with no blank line after it, so the event is still open when the
    // hang-up comes.
    control(R"({"emit": "data: {\"id\": 4, \"camera\": \"cam1\", \"kind\": \"person\",\n"})");
    control(R"({"hangup": true})");

    // Only ids 1 and 3 come out: 2 carries a string id and is skipped, and the unfinished 4 is
    // lost at the hang-up, which ends the stream with nullopt rather than an error.
    const auto first = test::runTask(events->next());
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (LiveEvent { 1, "cam1", "person", utc("2024-05-01T12:00:00.250Z"), std::nullopt }));
    const auto third = test::runTask(events->next());
    ASSERT_TRUE(third);
    EXPECT_EQ(
        *third,
        (LiveEvent { 3, "elsewhere", "unicorn", utc("2024-05-01T12:00:00Z"), utc("2024-05-01T12:00:09Z") }));
    EXPECT_EQ(test::runTask(events->next()), std::nullopt);
}

TEST_F(LumoraLiveStreamServerTest, RefusalsAndAnEndlessLine)
{
    // Each answer rule covers one request, so 503 and then 204 come back as refusals with empty
    // text, and a token the simulator doesn't know is unauthorized.
    control(R"({"answer": {"method": "GET", "path": "/api/v1/events/stream", "status": 503, "times": 1}})");
    EXPECT_EQ(failureOf(client().liveEvents()), LumoraNVRError::refused(503, QString()));
    control(R"({"answer": {"method": "GET", "path": "/api/v1/events/stream", "status": 204, "times": 1}})");
    EXPECT_EQ(failureOf(client().liveEvents()), LumoraNVRError::refused(204, QString()));
    EXPECT_EQ(failureOf(client(QStringLiteral("nobody")).liveEvents()), LumoraNVRError::unauthorized());

    auto events = open();
    // The simulator is asked for an endless line with 1,100,000 given, more than a mebibyte; next
    // fails as a malformed response instead of reading on.
    control(R"({"endless": 1100000})");
    const auto failure = failureOf(events->next());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), Kind::malformedResponse);
}

TEST_F(LumoraLiveStreamServerTest, CancelEndsAPendingReadAndHangsUp)
{
    auto events = open();
    LumoraLiveEvents *stream = events.get();
    // The timer cancels the stream 50 ms into a pending next, which then fails as unreachable
    // before the stream is released.
    QTimer::singleShot(50ms, [stream] { stream->cancel(); });
    const auto failure = failureOf(events->next());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), Kind::unreachable);
    events.reset();
    // Keep-alives are switched on until the simulator reports the connection closed, then off
    // again for the tests after.
    control(R"({"keepalive": 0.2})");
    EXPECT_TRUE(s_peer->waitForLine(QStringLiteral("LIVE CLOSED"), 15s));
    control(R"({"keepalive": null})");
}

// The ids of the next `events` detections of a stream ("data:" lines), in arrival order.
QCoro::Task<QList<qint64>> floodedIds(LumoraLineStream *stream, qsizetype events)
{
    QList<qint64> ids;
    while (ids.size() < events) {
        const std::optional<QString> line = co_await stream->next();
        // A stream that ends early returns the ids read so far.
        if (!line)
            break;
        // Only "data: " lines count; the id is read from the JSON after the six-character prefix,
        // and one without an id gives 0.
        if (line->startsWith(QStringLiteral("data: ")))
            ids.append(QJsonDocument::fromJson(line->mid(6).toUtf8()).object().value("id").toInteger());
    }
    co_return ids;
}

// A server that sends faster than the reader reads: the lines wait in the server (TCP holds it
// back), never more than the bound in our memory, and every one still arrives, in order.
TEST_F(LumoraLiveStreamServerTest, AFloodWaitsInTheServerNotInOurMemory)
{
    using Stream = LumoraReplyLineStream;
    // Opens the stream straight through the transport, without LumoraNVRAPI, so the
    // LumoraReplyLineStream and its fill counters can be watched; no cancellation is passed.
    HTTPRequest request(QUrl(QStringLiteral("https://127.0.0.1:%1/api/v1/events/stream").arg(s_port)));
    request.headers = { { "Accept", "text/event-stream" }, { "Authorization", "Bearer device-token" } };
    LumoraLines answer = test::runTask(m_transport->lines(request, nullptr));
    ASSERT_EQ(answer.status, 200);
    auto *stream = dynamic_cast<Stream *>(answer.stream.get());
    ASSERT_TRUE(stream);
    ASSERT_TRUE(s_peer->waitForLine(QStringLiteral("LIVE OPEN")));

    // 40,000 detections, about 5 MB, in a fifth of a second, while nobody reads.
    constexpr qsizetype kEvents = 40'000;
    // 200,000 a second for 0.2 s makes the 40,000 detections of kEvents.
    control(R"({"flood": {"rate": 200000, "seconds": 0.2, "kind": "motion"}})");
    qint64 mostUnread = 0;
    // Polls until the stream's own queue is full while Qt's reply holds at least its read buffer
    // size, or until every line, two per event counting the blank one, has arrived already.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const Stream::Fill fill = stream->fill();
            mostUnread = std::max(mostUnread, fill.unread);
            return (fill.queued >= Stream::kMaxQueued && fill.unread >= Stream::kReadBufferSize)
                || fill.lines >= 2 * kEvents;
        },
        60s));
    // The stream never held more than its queue bound plus one read chunk and 1024 more.
    EXPECT_LE(stream->fill().peak, Stream::kMaxQueued + Stream::kReadChunk + 1024);
    // What Qt's reply holds is not ours to bound. Its read buffer size (kReadBufferSize) is a
    // soft limit: the network thread stops handing over data once that much waits, but what it
    // hands over comes in the pieces its TLS socket read, and under a flood one piece is
    // megabytes. Watched for two seconds once the server had the whole flood to write, the
    // reply once held 3.6 MB of this 5 MB flood. So Qt's part is only reported, and the bound
    // this stream keeps itself, on what it took from the reply, is the one held (above and below).
    ASSERT_TRUE(s_peer->waitForLine(QStringLiteral("FLOOD DONE")));
    // For two seconds after the simulator has the whole flood, the bound is checked every 20 ms
    // while the most unread in Qt's reply is noted.
    for (const auto until = std::chrono::steady_clock::now() + 2s;
         std::chrono::steady_clock::now() < until;) {
        test::spinFor(20ms);
        mostUnread = std::max(mostUnread, stream->fill().unread);
        ASSERT_LE(stream->fill().peak, Stream::kMaxQueued + Stream::kReadChunk + 1024);
    }
    // Written as a property to gtest's output, for reporting only.
    RecordProperty("most_unread_in_qt_reply", static_cast<int>(mostUnread));

    // Reads every detection with a 120 s limit; ids rising by one from the first show none was
    // lost, repeated or reordered.
    const QList<qint64> ids = test::runTask(floodedIds(stream, kEvents), 120s);
    ASSERT_EQ(ids.size(), kEvents);
    for (qsizetype i = 1; i < ids.size(); ++i)
        ASSERT_EQ(ids[i], ids[0] + i) << i;
    // After the drain the simulator reports the flood written, and the bound is checked once more.
    EXPECT_TRUE(s_peer->waitForLine(QStringLiteral("FLOOD WRITTEN")));
    EXPECT_LE(stream->fill().peak, Stream::kMaxQueued + Stream::kReadChunk + 1024);
}

} // namespace

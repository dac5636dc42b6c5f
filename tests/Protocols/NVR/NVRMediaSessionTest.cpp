// The media session against the recorder simulator (tests/peers/foscam_nvr.py): live records,
// the open-video checks, talk and the close, over real sockets.
#include "Protocols/NVR/NVRMediaSession.h"
#include "FoscamNVRPeer.h"
#include "NVRTestControlLink.h"
#include "Protocols/RTP/AnnexB.h"
#include "Protocols/RTP/H264AccessUnit.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <QLoggingCategory>

using namespace daze;
using namespace daze::test;

namespace {

// Carries both outcomes of openChannel. link is set whenever the login succeeded, and then either
// session or failure is filled, so a test can still inspect the link's counters after a refused
// open.
struct Opened
{
    std::shared_ptr<TestControlLink> link;
    std::shared_ptr<NVRMediaSession> session;
    // The exception from NVRMediaSession::open is held here rather than rethrown, so one test can
    // check its kind and the link's counters together.
    std::exception_ptr failure;
};

// Logs in first and lets a login failure escape, then opens the media session for the camera index
// and selector. Only the session open is caught, so a caller that sees a failure still holds the
// logged-in link.
QCoro::Task<Opened> openChannel(quint16 port, int cameraIndex, std::uint32_t selector)
{
    Opened opened;
    QCoro::Task<std::shared_ptr<TestControlLink>> linking
        = TestControlLink::open(port, QStringLiteral("admin"), QStringLiteral("secret"));
    opened.link = co_await std::move(linking);
    try {
        QCoro::Task<std::shared_ptr<NVRMediaSession>> opening = NVRMediaSession::open(
            opened.link, QStringLiteral("127.0.0.1"), port, cameraIndex, selector, testOpenContext());
        opened.session = co_await std::move(opening);
    } catch (...) {
        opened.failure = std::current_exception();
    }
    co_return opened;
}

// Awaits nextVideoFrame once per record until count records are collected. Audio records come
// through the same call, so they count too. An error from the session ends the task with that
// exception, and the records gathered so far are lost.
QCoro::Task<std::vector<NVRMediaCodec::VideoFrame>> readFrames(std::shared_ptr<NVRMediaSession> session,
                                                               int count)
{
    std::vector<NVRMediaCodec::VideoFrame> frames;
    while (int(frames.size()) < count) {
        QCoro::Task<NVRMediaCodec::VideoFrame> next = session->nextVideoFrame();
        frames.push_back(co_await std::move(next));
    }
    co_return frames;
}

// Creates both close tasks before awaiting either one, then awaits the second first. Overlapping
// closes must still add up to one release, one wait and one acknowledgement on the link.
QCoro::Task<> closeTwice(std::shared_ptr<NVRMediaSession> session)
{
    QCoro::Task<> first = session->close();
    QCoro::Task<> second = session->close();
    co_await std::move(second);
    co_await std::move(first);
}

// The talk calls in order: open, a 100-byte and a 1000-byte chunk each with a 3 s limit, then
// close. Each call is awaited before the next one starts.
QCoro::Task<> talk(std::shared_ptr<NVRMediaSession> session)
{
    QCoro::Task<> opening = session->openTalk();
    co_await std::move(opening);
    QCoro::Task<> shortChunk = session->sendTalk(QByteArray(100, '\x11'), std::chrono::seconds(3));
    co_await std::move(shortChunk);
    QCoro::Task<> longChunk = session->sendTalk(QByteArray(1000, '\x22'), std::chrono::seconds(3));
    co_await std::move(longChunk);
    QCoro::Task<> closing = session->closeTalk();
    co_await std::move(closing);
}

} // namespace

// Camera 3 on selector 1: twelve records, each tagged with camera 3 and with a sequence above the
// one before, audio and video alike. A double close follows.
TEST(NVRMediaSession, LiveRecordsOfTheChannelThenOneClose)
{
    FoscamNVRPeer peer;
    Opened opened = runTask(openChannel(peer.port(), 3, 1));
    ASSERT_FALSE(opened.failure);
    ASSERT_TRUE(opened.session);
    const auto frames = runTask(readFrames(opened.session, 12));
    int pictures = 0;
    std::uint32_t lastSequence = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        const auto &frame = frames[i];
        EXPECT_EQ(frame.cameraIndex, 3);
        if (i > 0) {
            EXPECT_GT(frame.sequence, lastSequence);
        }
        lastSequence = frame.sequence;
        if (frame.isAudio()) {
            // On audio records the width field holds 8000, and the picture checks are skipped.
            EXPECT_EQ(frame.width, 8000);
            continue;
        }
        // The sub-stream's picture size; the first picture is a key frame with its sets.
        EXPECT_EQ(frame.width, 640);
        EXPECT_EQ(frame.height, 360);
        // The encoded bytes are split as Annex B units into an access unit, so key-frame state and
        // parameter sets can be read.
        const H264AccessUnit unit(AnnexB::split(frame.encoded));
        // The post-increment makes only the first picture face the key-frame checks; every picture
        // must still carry slice data.
        if (pictures++ == 0) {
            EXPECT_EQ(frame.frameType, 'I');
            EXPECT_TRUE(unit.isKeyFrame);
            EXPECT_TRUE(unit.parameterSets().has_value());
        }
        EXPECT_FALSE(unit.avccSliceData.isEmpty());
    }
    // At least 5 of the 12 records must be pictures rather than sound.
    EXPECT_GE(pictures, 5);

    runTask(closeTwice(opened.session));
    EXPECT_TRUE(peer.waitForLog(QStringLiteral("{\"event\": \"close-video\"")));
    // Two overlapping closes give exactly one release, one acknowledgement wait and one
    // acknowledgement, for camera 3.
    EXPECT_EQ(opened.link->releases, 1);
    EXPECT_EQ(opened.link->waits, 1);
    EXPECT_EQ(opened.link->acknowledged, std::vector<int> { 3 });
    EXPECT_TRUE(opened.session->isClosing());
    peer.expectNoViolations();
}

// For each injected fault the open fails with its own error. The session still sends close-video
// and waits once for camera 3's acknowledgement, but never calls release on a link it did not get
// to keep.
TEST(NVRMediaSession, FailedOpenVideoClosesAndLeavesTheReference)
{
    struct Row
    {
        const char *fault;
        std::function<bool(const std::exception_ptr &)> expected;
    } rows[] = {
        { "open-status:-1@MEIDA",
          [](const std::exception_ptr &e) {
              try {
                  std::rethrow_exception(e);
              } catch (const NVRMediaSession::MediaError &error) {
                  // A rejected open carries the recorder's status, here -1, in both status() and
                  // the user text.
                  return error.kind() == NVRMediaSession::MediaError::Kind::openVideoRejected
                      && error.status() == -1 && error.userText() == QStringLiteral("openVideoRejected(-1)");
              } catch (...) {
                  return false;
              }
          } },
        { "wrong-index@MEIDA",
          [](const std::exception_ptr &e) {
              try {
                  std::rethrow_exception(e);
              } catch (const NVRMediaSession::MediaError &error) {
                  return error.kind() == NVRMediaSession::MediaError::Kind::openVideoChannelMismatch;
              } catch (...) {
                  return false;
              }
          } },
        { "short-open-answer@MEIDA",
          [](const std::exception_ptr &e) {
              try {
                  std::rethrow_exception(e);
              } catch (const NVRMediaCodec::AckError &) {
                  return true;
              } catch (...) {
                  return false;
              }
          } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.fault);
        FoscamNVRPeer peer({ QString::fromLatin1(row.fault) });
        Opened opened = runTask(openChannel(peer.port(), 3, 0));
        ASSERT_TRUE(opened.failure);
        EXPECT_TRUE(row.expected(opened.failure));
        EXPECT_FALSE(opened.session);
        // The close went out and its acknowledgement was awaited; the reference is the caller's.
        EXPECT_TRUE(peer.waitForLog(QStringLiteral("{\"event\": \"close-video\"")));
        EXPECT_EQ(opened.link->waits, 1);
        EXPECT_EQ(opened.link->acknowledged, std::vector<int> { 3 });
        EXPECT_EQ(opened.link->releases, 0);
        peer.expectNoViolations();
    }
}

TEST(NVRMediaSession, TalkBodiesAndLoggedAnswers)
{
    // Runs once with whole talk answers and once with answers cut to 4 bytes.
    for (const bool shortAnswers : { false, true }) {
        SCOPED_TRACE(shortAnswers ? "4-byte answers" : "whole answers");
        FoscamNVRPeer peer(shortAnswers ? QStringList { QStringLiteral("short-talk-answer@MEIDA") }
                                        : QStringList {});
        Opened opened = runTask(openChannel(peer.port(), 5, 1));
        ASSERT_TRUE(opened.session);
        LogCapture log;
        runTask(talk(opened.session));
        // The reader logs both answers and goes on with the records after them.
        waitUntil([&] {
            runTask(readFrames(opened.session, 1));
            return log.linesOf(QStringLiteral("com.lumora.daze.talk")).size() >= 2;
        });
        // A whole answer is logged with status 0; a short one is logged with "?" in place of the
        // status.
        const QString status = shortAnswers ? QStringLiteral("?") : QStringLiteral("0");
        EXPECT_EQ(log.linesOf(QStringLiteral("com.lumora.daze.talk")),
                  (QStringList { QStringLiteral("NVR camera 5: talk open answered ") + status,
                                 QStringLiteral("NVR camera 5: talk close answered ") + status }));
        // The peer logs the 100-byte chunk as count 100 and the 1000-byte chunk as count 960, on
        // connection MEIDA#1 for index 5.
        EXPECT_TRUE(peer.waitForLog(QStringLiteral(
            "{\"event\": \"talk-audio\", \"conn\": \"MEIDA#1\", \"index\": 5, \"count\": 100}")));
        EXPECT_TRUE(peer.waitForLog(QStringLiteral(
            "{\"event\": \"talk-audio\", \"conn\": \"MEIDA#1\", \"index\": 5, \"count\": 960}")));
        runTask(opened.session->close());
        peer.expectNoViolations();
    }
}

// A garbled record must fail the reader with invalidFrameHeader, and an ended stream with
// connectionFailed. A close after either failure still releases the link once.
TEST(NVRMediaSession, BrokenRecordOrEndedStreamFailsTheReader)
{
    struct Row
    {
        const char *fault;
        QString text;
    } rows[] = {
        { "media-garbage:4@MEIDA", QStringLiteral("invalidFrameHeader") },
        { "media-fin:4@MEIDA", QStringLiteral("connectionFailed") },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.fault);
        FoscamNVRPeer peer({ QString::fromLatin1(row.fault) });
        Opened opened = runTask(openChannel(peer.port(), 0, 1));
        ASSERT_TRUE(opened.session);
        QString text;
        // Asks for 100 records so the injected fault is reached. If nothing throws, text stays
        // empty and the prefix check fails.
        try {
            runTask(readFrames(opened.session, 100));
        } catch (const Error &error) {
            text = error.userText();
        }
        EXPECT_TRUE(text.startsWith(row.text)) << text.toStdString();
        runTask(opened.session->close());
        EXPECT_EQ(opened.link->releases, 1);
        peer.expectNoViolations();
    }
}

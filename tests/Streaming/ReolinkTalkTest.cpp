// The Reolink NVR talk channel against the Baichuan simulator (tests/peers/reolink_baichuan_peer.py):
// message numbers, the packets' fields, ffmpeg decoding what the NVR would play, and every way
// the opening and the talk can fail.
#include "Streaming/ReolinkTalk.h"

#include "Model/CameraManagementError.h"
#include "Protocols/Reolink/BaichuanError.h"
#include "Protocols/Reolink/BaichuanPeer.h"
#include "support/TalkAudio.h"
#include "support/TalkStall.h"
#include "support/TestClocks.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <iostream>

using namespace daze;
using namespace daze::test;

namespace {

const QString kHost = QStringLiteral("127.0.0.1");
const QString kUser = QStringLiteral("admin");
const QString kPassword = QStringLiteral("secret");

QStringList args(QStringList more = {})
{
    return QStringList { QStringLiteral("--user"), kUser, QStringLiteral("--password"), kPassword } + more;
}

ReolinkTalk::Options on(quint16 port, Clock *clock = nullptr)
{
    ReolinkTalk::Options options;
    options.port = port;
    options.clock = clock;
    return options;
}

QString describe(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const Error &e) {
        return e.userText();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
}

TEST(ReolinkTalk, TalksUnderConsecutiveNumbersInBlocksFFmpegDecodes)
{
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("talk.wav"));
    BaichuanPeer peer(args({ QStringLiteral("--talk-wav"), wav }));
    const quint16 port = peer.start();
    ASSERT_NE(port, 0) << peer.all().toStdString();

    const std::shared_ptr<ReolinkTalk> talk
        = runTask(ReolinkTalk::open(kHost, kUser, kPassword, 2, on(port)));
    EXPECT_EQ(talk->sampleRate(), 16000);
    EXPECT_EQ(talk->chunkSamples(), 1025);
    EXPECT_EQ(talk->number(), 4u);
    constexpr int kChunks = 40;
    std::vector<std::int16_t> sent;
    for (int i = 0; i < kChunks; ++i) {
        const std::vector<std::int16_t> chunk = tone(16000, 1025, i * 1025);
        sent.insert(sent.end(), chunk.begin(), chunk.end());
        runTask(talk->send(chunk));
    }
    runTask(talk->end());
    ASSERT_TRUE(peer.waitForLine(QStringLiteral("CLOSED"))) << peer.all().toStdString();

    EXPECT_EQ(peer.line(QStringLiteral("RECV id=201")), QStringLiteral("RECV id=201 number=3 channel=2"));
    const QStringList audio = peer.lines(QStringLiteral("RECV id=202"));
    EXPECT_EQ(audio.size(), kChunks);
    for (const QString &line : audio)
        EXPECT_EQ(line, QStringLiteral("RECV id=202 number=4 channel=2 bytes=528"));
    EXPECT_EQ(peer.line(QStringLiteral("RECV id=11 ")), QStringLiteral("RECV id=11 number=5 channel=2"));
    EXPECT_EQ(peer.line(QStringLiteral("TALK block=%1 ").arg(kChunks)),
              QStringLiteral("TALK block=%1 bytes=516").arg(kChunks));
    EXPECT_TRUE(peer.errors().isEmpty()) << peer.all().toStdString();

    // ffmpeg, not our code, decodes what the NVR got.
    const std::vector<std::int16_t> heard = ffmpegDecode(wav);
    ASSERT_EQ(heard.size(), sent.size());
    const double ours = snr(sent, heard);
    const double theirs
        = snr(sent, ffmpegADPCMRoundTrip(sent, 16000, dir.filePath(QStringLiteral("ffmpeg.wav"))));
    std::cout << "ADPCM SNR on a 1 kHz tone at -12 dBFS: ours " << ours << " dB, ffmpeg adpcm_ima_wav "
              << theirs << " dB\n";
    EXPECT_GE(ours, 10); // a swapped nibble or sign falls far below
    const ToneMeasure measure = measureTone(heard, 16000);
    EXPECT_NEAR(measure.frequency, 1000, 10);
    EXPECT_NEAR(measure.levelDbfs, -12, 1);
}

struct OpenFailure
{
    const char *name;
    QStringList peerArgs;
    const char *text;
};

class ReolinkTalkOpening : public testing::TestWithParam<OpenFailure>
{
};

// Every failed opening closes its connection and passes the error on.
TEST_P(ReolinkTalkOpening, FailsAndCloses)
{
    const OpenFailure &row = GetParam();
    BaichuanPeer peer(args(row.peerArgs));
    const quint16 port = peer.start();
    ASSERT_NE(port, 0);
    std::exception_ptr failure;
    try {
        runTask(ReolinkTalk::open(kHost, kUser, kPassword, 1, on(port)));
    } catch (...) {
        failure = std::current_exception();
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(describe(failure), QString::fromUtf8(row.text));
    EXPECT_TRUE(peer.waitForLine(QStringLiteral("CLOSED"))) << peer.all().toStdString();
    EXPECT_TRUE(peer.lines(QStringLiteral("RECV id=202")).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ReolinkTalkOpening,
    testing::Values(OpenFailure { "LoginRefused",
                                  { QStringLiteral("--login-status"), QStringLiteral("400") },
                                  "The NVR rejected the username or password." },
                    OpenFailure { "TalkConfig400",
                                  { QStringLiteral("--status-201"), QStringLiteral("400") },
                                  "Reolink camera rejected the request (TalkConfig: 400)." },
                    OpenFailure { "TalkConfig503",
                                  { QStringLiteral("--status-201"), QStringLiteral("503") },
                                  "Reolink camera rejected the request (TalkConfig: 503)." }),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ReolinkTalk, UnansweredTalkConfigTimesOutAfter10Seconds)
{
    BaichuanPeer peer(args({ QStringLiteral("--talk-silent"), QStringLiteral("201") }));
    const quint16 port = peer.start();
    VirtualClock clock;
    const auto outcome = background(ReolinkTalk::open(kHost, kUser, kPassword, 0, on(port, &clock)));
    ASSERT_TRUE(peer.waitForLine(QStringLiteral("TALK SILENT id=201")));
    clock.advance(9.9);
    EXPECT_FALSE(outcome->done);
    clock.advance(0.2);
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }));
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(errorKind(outcome->error), BaichuanError::Kind::timedOut);
    EXPECT_EQ(describe(outcome->error), QStringLiteral("The NVR did not answer in time."));
    EXPECT_TRUE(peer.waitForLine(QStringLiteral("CLOSED")));
    clock.drain();
}

TEST(ReolinkTalk, EndGivesAnUnansweredStopThreeSecondsThenCloses)
{
    BaichuanPeer peer(args({ QStringLiteral("--talk-silent"), QStringLiteral("11") }));
    const quint16 port = peer.start();
    VirtualClock clock;
    const auto opened = background(ReolinkTalk::open(kHost, kUser, kPassword, 0, on(port, &clock)));
    ASSERT_TRUE(waitUntil([&] { return opened->done; }, 20s));
    ASSERT_TRUE(opened->value) << describe(opened->error).toStdString();
    const std::shared_ptr<ReolinkTalk> talk = *opened->value;
    runTask(talk->send(tone(16000, 1025)));
    const auto ended = background(talk->end());
    ASSERT_TRUE(peer.waitForLine(QStringLiteral("TALK SILENT id=11")));
    clock.advance(2.9);
    EXPECT_FALSE(ended->done);
    clock.advance(0.2);
    ASSERT_TRUE(waitUntil([&] { return ended->done; }));
    EXPECT_FALSE(ended->error);
    EXPECT_TRUE(peer.waitForLine(QStringLiteral("CLOSED")));
    // After the end nothing is sent, and saying so is a failure, not silence.
    EXPECT_THROW(runTask(talk->send(tone(16000, 1025))), BaichuanError);
    clock.drain();
}

// The NVR drops the talk midway: the next sends fail with closed instead of vanishing.
TEST(ReolinkTalk, ADroppedConnectionFailsTheFollowingSends)
{
    BaichuanPeer peer(args({ QStringLiteral("--talk-drop-after"), QStringLiteral("3") }));
    const quint16 port = peer.start();
    const std::shared_ptr<ReolinkTalk> talk
        = runTask(ReolinkTalk::open(kHost, kUser, kPassword, 0, on(port)));
    for (int i = 0; i < 3; ++i)
        runTask(talk->send(tone(16000, 1025)));
    ASSERT_TRUE(peer.waitForLine(QStringLiteral("TALK DROPPED")));
    std::optional<BaichuanError::Kind> kind;
    ASSERT_TRUE(waitUntil(
        [&] {
            try {
                runTask(talk->send(tone(16000, 1025)));
            } catch (const BaichuanError &error) {
                kind = error.kind();
            }
            return kind.has_value();
        },
        20s));
    EXPECT_EQ(kind, BaichuanError::Kind::closed);
    runTask(talk->end()); // never throws
}

// The NVR stops reading: the channel takes no more than the network's buffers hold (it used to
// pile the audio up in the socket without bound), the send that has to wait fails with the
// time-out once nothing left for the stall limit, and the end closes within its own limit.
TEST(ReolinkTalk, AnNVRThatStopsReadingFailsTheSendAfterTheStallLimit)
{
    BaichuanPeer peer(args({ QStringLiteral("--talk-stall-after"), QStringLiteral("5"),
                             QStringLiteral("--receive-buffer"), QStringLiteral("4096") }));
    const quint16 port = peer.start();
    VirtualClock clock;
    const std::shared_ptr<ReolinkTalk> talk
        = runTask(ReolinkTalk::open(kHost, kUser, kPassword, 0, on(port, &clock)));
    for (int i = 0; i < 5; ++i)
        runTask(talk->send(tone(16000, 1025, i * 1025)));
    ASSERT_TRUE(peer.waitForLine(QStringLiteral("TALK STALLED")));

    // A minute of audio offered; 64 ms a chunk.
    const Stall stall
        = sendUntilStalled(*talk, clock, 940, [](int i) { return tone(16000, 1025, i * 1025); });
    ASSERT_TRUE(stall.failed()) << "every chunk was taken";
    // What the system holds before a send has to wait: the peer's small receive buffer and our
    // send buffer, sized for TalkChannel::kInFlightSpan of the stream (which the system doubles).
    EXPECT_LE(stall.taken * 0.064, 2.5) << stall.taken << " chunks taken";
    EXPECT_GE(stall.waited, 3.0);
    EXPECT_EQ(errorKind(stall.error), BaichuanError::Kind::timedOut);

    const double endFrom = clock.seconds();
    const auto ended = background(talk->end());
    ASSERT_TRUE(clock.runUntil([&] { return ended->done; }, 60));
    EXPECT_LE(clock.seconds() - endFrom, 3.0);
    EXPECT_TRUE(peer.waitForLine(QStringLiteral("TALK HUNG UP")));
    EXPECT_TRUE(peer.errors().isEmpty()) << peer.all().toStdString();
    clock.drain();
}

// Chunks of any length are safe (a kept capture of another format may feed one talk).
TEST(ReolinkTalk, ChunksOfAnyLengthGoOutAsWholePackets)
{
    BaichuanPeer peer(args());
    const quint16 port = peer.start();
    const std::shared_ptr<ReolinkTalk> talk
        = runTask(ReolinkTalk::open(kHost, kUser, kPassword, 0, on(port)));
    for (const int length : { 1, 2, 480, 3000 })
        runTask(talk->send(tone(16000, length)));
    runTask(talk->end());
    ASSERT_TRUE(peer.waitForLine(QStringLiteral("CLOSED")));
    EXPECT_EQ(peer.lines(QStringLiteral("TALK block=")),
              (QStringList { QStringLiteral("TALK block=1 bytes=4"), QStringLiteral("TALK block=2 bytes=5"),
                             QStringLiteral("TALK block=3 bytes=244"),
                             QStringLiteral("TALK block=4 bytes=1504") }));
    EXPECT_TRUE(peer.errors().isEmpty()) << peer.all().toStdString();
}

} // namespace

#include "Media/FFmpegLog.h"
#include "Media/Decode/LiveVideoPipeline.h"
#include "support/LogCapture.h"
#include "support/TestClocks.h"
#include "support/TestSupport.h"

#include <random>

using namespace daze;
using namespace std::chrono_literals;

namespace {

const void *const kStreamA = reinterpret_cast<const void *>(0x1000);
const void *const kStreamB = reinterpret_cast<const void *>(0x2000);

QString said(int i)
{
    return QStringLiteral("[h264 @ 0x1000] error while decoding MB %1").arg(i);
}

// What reaches the log for `count` messages of one stream.
std::vector<QString> admitMany(FFmpegLogLimiter &limiter, const void *source, int count)
{
    std::vector<QString> out;
    for (int i = 0; i < count; ++i) {
        for (QString &line : limiter.admit(source, said(i)))
            out.push_back(std::move(line));
    }
    return out;
}

} // namespace

// Per stream: the first few messages pass, then one notice, then nothing until the window is
// over, when one line gives the count held back. Another stream has its own allowance.
TEST(FFmpegLogLimiter, FirstFewPerStreamThenACountPerWindow)
{
    ManualClock clock;
    FFmpegLogLimiter limiter(clock);
    const int limit = FFmpegLogLimiter::kLinesPerWindow;

    const auto first = admitMany(limiter, kStreamA, 1000);
    ASSERT_EQ(first.size(), size_t(limit + 1));
    for (int i = 0; i < limit; ++i)
        EXPECT_EQ(first[size_t(i)], said(i));
    EXPECT_TRUE(first.back().startsWith(QStringLiteral("(further messages from h264 @ 0x1000 are counted")))
        << first.back().toStdString();

    EXPECT_EQ(admitMany(limiter, kStreamB, 2).size(), 2u) << "another stream is not held back by the first";

    clock.advance(FFmpegLogLimiter::kWindow - 1s);
    EXPECT_TRUE(admitMany(limiter, kStreamA, 10).empty()) << "still the same window";

    clock.advance(1s);
    const auto next = limiter.admit(kStreamA, said(0));
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[0],
              QStringLiteral("1005 more messages from h264 @ 0x1000 in the last 60 s were not shown"));
    EXPECT_EQ(next[1], said(0));

    // A stream that fell silent has its count written by the next message of any stream, and
    // then is forgotten.
    admitMany(limiter, kStreamA, 20);
    clock.advance(FFmpegLogLimiter::kWindow);
    const auto other = limiter.admit(kStreamB, said(1));
    ASSERT_EQ(other.size(), 2u);
    EXPECT_TRUE(other[0].startsWith(QStringLiteral("16 more messages"))) << other[0].toStdString();
    clock.advance(FFmpegLogLimiter::kWindow);
    EXPECT_EQ(limiter.admit(kStreamB, said(2)), std::vector<QString> { said(2) });
}

// A camera sending random RTP for a minute that reconnects every second: each reconnect is a
// new pipeline and decoder, and random "parameter sets" rebuild the codec context besides (about
// 600 contexts; limited per context, as they were, they wrote 4,200 lines). Tagged with the
// camera, they write at most a few lines in all.
TEST(FFmpegLog, RandomRTPFromAReconnectingCameraIsLimitedPerCamera)
{
    const FFmpegLogSubject camera = ffmpegLogSubject(QStringLiteral("Hostile (10.0.0.9 main)"));
    EXPECT_EQ(ffmpegLogSubject(QStringLiteral("Hostile (10.0.0.9 main)")), camera) << "one subject per name";
    ManualClock clock;
    setFFmpegLogClock(clock);
    test::LogCapture log;
    std::mt19937 random(62);
    std::uniform_int_distribution<int> byte(0, 255);
    const auto nal = [&](int header, qsizetype size, const QByteArray &begin = {}) {
        QByteArray unit(size, Qt::Uninitialized);
        for (char &c : unit)
            c = char(byte(random));
        unit[0] = char(header);
        unit.replace(1, begin.size(), begin);
        return unit;
    };
    for (int second = 0; second < 60; ++second) {
        auto pipeline = LiveVideoPipeline::create(
            LiveVideoPipeline::Codec::h264, {}, [](const VideoFrame &) {}, clock, camera);
        for (int picture = 0; picture < 50; ++picture) {
            const std::uint32_t time = std::uint32_t(picture * 3600);
            // Every fifth picture brings "parameter sets": a baseline SPS head, the rest random.
            if (picture % 5 == 0) {
                pipeline->feed(nal(0x67, 12 + byte(random) % 20, QByteArray::fromHex("42c01e")), false, time);
                pipeline->feed(nal(0x68, 4 + byte(random) % 8), false, time);
            }
            pipeline->feed(nal(picture % 5 == 0 ? 0x65 : 0x41, 200 + byte(random) * 4), true, time);
        }
        pipeline->waitUntilIdle();
        pipeline.reset();
        clock.advance(1s);
    }
    setFFmpegLogClock(Clock::system());
    // One window of allowance and its notice, and the count of the window before.
    EXPECT_LE(log.size(), 2 * (FFmpegLogLimiter::kLinesPerWindow + 2)) << log.text().toStdString();
    EXPECT_GE(log.size(), FFmpegLogLimiter::kLinesPerWindow) << "the camera's trouble is still said";
}

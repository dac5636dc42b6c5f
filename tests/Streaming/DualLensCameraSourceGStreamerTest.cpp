// The dual-lens source against a real RTSP server: two mounts of GStreamer's server
// (tests/peers/rtsp_server.py) at different sizes serve as the two lenses of one camera.
#include "Media/Snapshot.h"
#include "Storage/MemoryCredentialStore.h"
#include "Streaming/DualLensCameraSource.h"
#include "support/LensTestFrames.h"
#include "support/TestSupport.h"

#include <QImage>

#include <mutex>

using namespace daze;
using namespace daze::test;
using namespace std::chrono_literals;

namespace {

const QString kUser = QStringLiteral("admin");
const QString kPassword = QStringLiteral("s3cret");
// Generous: the server starts an encoder per mount, and CI runs many at once on few cores.
constexpr auto kLiveWithin = 60s;

class LensServer
{
public:
    static LensServer &instance()
    {
        static LensServer server;
        return server;
    }

    std::optional<quint16> port() const
    {
        if (!m_line)
            return std::nullopt;
        return PeerProcess::field(*m_line, QStringLiteral("digest")).toUShort();
    }
    QString failure() { return m_process.errorOutput(); }

private:
    LensServer()
    {
        m_line = m_process.start(systemPython(),
                                 { peerScript(QStringLiteral("rtsp_server.py")), QStringLiteral("--user"),
                                   kUser, QStringLiteral("--password"), kPassword, QStringLiteral("--mount"),
                                   QStringLiteral("lens-a=red,1280x720"), QStringLiteral("--mount"),
                                   QStringLiteral("lens-b=blue,640x360") },
                                 QStringLiteral("READY"), 60s);
    }

    PeerProcess m_process;
    std::optional<QString> m_line;
};

bool isRed(Yuv c)
{
    return c.v > 190 && c.u < 128;
}
bool isBlue(Yuv c)
{
    return c.u > 190 && c.v < 140;
}
bool isBlack(Yuv c)
{
    return c.y < 30 && std::abs(c.u - 128) < 8 && std::abs(c.v - 128) < 8;
}

// The colours at the middle of the left and right halves.
std::pair<Yuv, Yuv> halves(const VideoFrame &frame)
{
    const int y = frame.height() / 2;
    return { sampleAt(frame, frame.width() / 4, y), sampleAt(frame, frame.width() * 3 / 4, y) };
}

class DualLensGStreamer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!LensServer::instance().port())
            GTEST_FAIL() << "the GStreamer RTSP server did not start: "
                         << LensServer::instance().failure().toStdString();
    }

    void TearDown() override
    {
        // The lenses' cancelled connection loops end on the event loop.
        m_source.reset();
        spinFor(200ms);
    }

    DualLensCameraSource &makeSource(const QString &firstPath, const QString &secondPath)
    {
        CameraConfig camera;
        camera.id = QUuid::createUuid();
        camera.name = QStringLiteral("Twin");
        camera.host = QStringLiteral("127.0.0.1");
        camera.port = *LensServer::instance().port();
        camera.username = kUser;
        camera.transport = DirectRTSP { firstPath, firstPath };
        camera.secondLens = LensStreams { secondPath, secondPath };
        (void)m_store->setPassword(kPassword, camera.id);
        m_source = std::make_unique<DualLensCameraSource>(camera, *camera.secondLens, m_store, true);
        m_source->setFrameSink([this](const VideoFrame &frame) {
            std::lock_guard guard(m_lock);
            m_last = frame;
            ++m_frames;
        });
        return *m_source;
    }

    // Waits for a composed frame at the sink for which `wanted` holds.
    std::optional<VideoFrame> waitForFrame(const std::function<bool(const VideoFrame &)> &wanted)
    {
        std::optional<VideoFrame> found;
        waitUntil(
            [&] {
                std::lock_guard guard(m_lock);
                if (m_last && wanted(*m_last))
                    found = m_last;
                return found.has_value();
            },
            kLiveWithin);
        return found;
    }

    int frames()
    {
        std::lock_guard guard(m_lock);
        return m_frames;
    }

private:
    std::unique_ptr<DualLensCameraSource> m_source;
    std::shared_ptr<MemoryCredentialStore> m_store = std::make_shared<MemoryCredentialStore>();
    std::mutex m_lock;
    std::optional<VideoFrame> m_last;
    int m_frames = 0;
};

// 1280x720 and 640x360 lenses compose to 2560x720, the second lens scaled up on the right; the
// composite is the latest frame and snapshots like any picture; stop() empties it.
TEST_F(DualLensGStreamer, BothLensesShowSideBySide)
{
    auto &source = makeSource(QStringLiteral("lens-a"), QStringLiteral("lens-b"));
    source.start();
    ASSERT_TRUE(waitUntil([&] { return source.status().isLive(); }, kLiveWithin))
        << source.status().errorText().toStdString();
    EXPECT_EQ(source.connectionGeneration(), 2);

    // Until the first lens delivers, the second drives alone (a black left half at its size).
    const auto frame = waitForFrame([](const VideoFrame &f) {
        const auto [left, right] = halves(f);
        return isRed(left) && isBlue(right);
    });
    ASSERT_TRUE(frame) << "no composite showed both lenses";
    ASSERT_EQ(frame->width(), 2560);
    ASSERT_EQ(frame->height(), 720);
    // The second lens's picture fills its whole half: its corners are blue too.
    EXPECT_TRUE(isBlue(sampleAt(*frame, 1280 + 8, 8))) << sampleAt(*frame, 1280 + 8, 8);
    EXPECT_TRUE(isBlue(sampleAt(*frame, 2560 - 8, 720 - 8))) << sampleAt(*frame, 2560 - 8, 720 - 8);

    const auto latest = source.latestFrame();
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->width(), 2560);
    const QImage snapshot = QImage::fromData(Snapshot::pngData(*latest), "PNG");
    ASSERT_EQ(snapshot.size(), QSize(2560, 720));
    EXPECT_GT(qRed(snapshot.pixel(640, 360)), 200);
    EXPECT_GT(qBlue(snapshot.pixel(1920, 360)), 200);

    source.stop();
    EXPECT_EQ(source.status(), SourceStatus::idle());
    EXPECT_FALSE(source.latestFrame());
}

struct MissingLensCase
{
    const char *name;
    int missing; // 0 or 1
    QSize composed;
};

void PrintTo(const MissingLensCase &c, std::ostream *os)
{
    *os << c.name;
}

class DualLensMissingPath : public DualLensGStreamer, public ::testing::WithParamInterface<MissingLensCase>
{
};

// A lens whose stream does not exist shows in the combined status under its number, while the
// other lens drives the composites alone with the failing lens's half black.
TEST_P(DualLensMissingPath, OtherLensGoesOnAndTheStatusNamesTheLens)
{
    const MissingLensCase c = GetParam();
    const QString nowhere = QStringLiteral("no-such-lens");
    auto &source = makeSource(c.missing == 0 ? nowhere : QStringLiteral("lens-a"),
                              c.missing == 1 ? nowhere : QStringLiteral("lens-b"));
    source.start();
    ASSERT_TRUE(waitUntil([&] { return source.status().isError(); }, kLiveWithin));
    const VideoCameraSource &failing = source.lens(c.missing);
    const VideoCameraSource &working = source.lens(1 - c.missing);
    ASSERT_TRUE(failing.status().isError());
    EXPECT_EQ(source.status().errorText(),
              QStringLiteral("Lens %1: %2").arg(c.missing + 1).arg(failing.status().errorText()));

    ASSERT_TRUE(waitUntil([&] { return working.status().isLive(); }, kLiveWithin))
        << working.status().errorText().toStdString();
    const int before = frames();
    const auto frame = waitForFrame([&](const VideoFrame &f) {
        const auto [left, right] = halves(f);
        return c.missing == 0 ? isBlue(right) : isRed(left);
    });
    ASSERT_TRUE(frame);
    EXPECT_EQ(QSize(frame->width(), frame->height()), c.composed);
    const auto [left, right] = halves(*frame);
    EXPECT_TRUE(isBlack(c.missing == 0 ? left : right)) << left << right;
    EXPECT_TRUE(waitUntil([&] { return frames() >= before + 5; }, kLiveWithin))
        << "the working lens stopped driving";
    EXPECT_TRUE(source.status().isError());
    source.stop();
}

INSTANTIATE_TEST_SUITE_P(DualLensCameraSource, DualLensMissingPath,
                         ::testing::Values(MissingLensCase { "FirstLens", 0, QSize(1280, 360) },
                                           MissingLensCase { "SecondLens", 1, QSize(2560, 720) }),
                         [](const ::testing::TestParamInfo<MissingLensCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace

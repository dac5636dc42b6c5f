// Talk with no audio server at all: tests/CMakeLists.txt runs this under scripts/with-services.sh
// with PulseAudio left out (DAZE_SERVICES_WITHOUT_AUDIO=1). The start fails with the
// no-microphone sentence before it even returns, and the camera is never asked to talk.
#include "App/TalkController.h"
#include "Media/Audio/MicrophoneCapture.h"
#include "Model/TalkError.h"
#include "Storage/MemoryKeyValueStore.h"
#include "Streaming/VideoCameraSource.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace daze;
using namespace daze::test;

namespace {

class CountingSource final : public VideoCameraSource
{
public:
    void setFrameSink(FrameSink) override { }
    std::optional<VideoFrame> latestFrame() const override { return std::nullopt; }
    bool usesPlayoutBuffer() const override { return false; }
    void start() override { }
    void stop() override { }
    void setUseSubStream(bool) override { }
    void setListening(bool) override { }
    QCoro::Task<std::shared_ptr<TalkChannel>> openTalk() override
    {
        ++opens;
        throw TalkError::notConnected();
        co_return std::shared_ptr<TalkChannel>();
    }

    int opens = 0;
};

TEST(TalkWithoutAudioServer, StartFailsAtOnceWithNoMicrophone)
{
    if (qEnvironmentVariable("DAZE_SERVICES_WITHOUT_AUDIO") != QLatin1String("1"))
        GTEST_SKIP()
            << "runs under scripts/with-services.sh without PulseAudio (ctest talk_without_audio_server)";
    TalkController talk(MicrophoneCapture::access(), std::make_shared<MemoryKeyValueStore>());
    CountingSource source;
    const QUuid camera = QUuid::createUuid();
    talk.start(&source, camera);
    // Decided inside start(), before the event loop turned once: nothing waited for the server.
    EXPECT_EQ(talk.state(), TalkController::State::idle);
    EXPECT_EQ(talk.error(), TalkError::description(TalkError::Kind::noMicrophone));
    EXPECT_EQ(talk.cameraID(), camera);
    EXPECT_EQ(source.opens, 0);

    // A capture made all the same cannot open either.
    const std::unique_ptr<MicrophoneCapture> capture
        = MicrophoneCapture::make(8000, 480, [](MicrophoneCapturing::Chunk) {});
    ASSERT_TRUE(capture);
    try {
        runTask(capture->start());
        ADD_FAILURE() << "the capture started";
    } catch (const TalkError &error) {
        EXPECT_EQ(error.kind(), TalkError::Kind::noMicrophone);
    }
}

} // namespace

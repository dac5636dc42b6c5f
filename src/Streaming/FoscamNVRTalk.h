#pragma once

#include "Model/TalkChannel.h"

#include <QCoroTask>

#include <cstdint>
#include <memory>
#include <vector>

namespace daze {

class NVRMediaSession;

// Talk to a camera behind a Foscam NVR through the NVR's own media connection of that channel:
// 8 kHz chunks of 480 samples, one talk message each. The source opens talk on its live session
// and hands the session over; the session carries the tile's video too, so this channel never
// closes it, it only closes the talk.
//
// Main thread; the controller calls one operation at a time.
class FoscamNVRTalk final : public TalkChannel
{
public:
    static constexpr double kSampleRate = 8000;
    static constexpr int kChunkSamples = 480; // 960 PCM bytes, the most one talk message carries

    // `session`: talk already opened on it. Logs the opening.
    explicit FoscamNVRTalk(std::shared_ptr<NVRMediaSession> session);

    double sampleRate() const override { return kSampleRate; }
    int chunkSamples() const override { return kChunkSamples; }
    // One talk message (the session cuts to 960 bytes and zero-fills shorter chunks), returning
    // once it has left for the network; the session's failure is the send's (timedOut when
    // the recorder takes nothing for kStallLimit), and then nothing is counted.
    QCoro::Task<> send(std::vector<std::int16_t> samples) override;
    bool stalled() const override { return m_stalled; }
    // Logs the count and the peak, then closes the talk (never throws).
    QCoro::Task<> end() override;

    int sent() const { return m_sent; }
    std::int64_t loudest() const { return m_loudest; }

    // "NVR camera 2: talk closed after 250 pieces, loudest sample 12000"
    static QString closingLine(int cameraIndex, int sent, std::int64_t loudest);

private:
    std::shared_ptr<NVRMediaSession> m_session;
    int m_sent = 0;
    std::int64_t m_loudest = 0;
    bool m_stalled = false;
};

} // namespace daze

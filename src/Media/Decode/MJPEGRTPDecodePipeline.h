#pragma once

#include "Base/SerialQueue.h"
#include "Media/Decode/LiveVideoPipeline.h"
#include "Media/Decode/MJPEGDecoder.h"
#include "Protocols/RTP/MJPEGDepacketizer.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace daze {

// The path of a Motion-JPEG stream: pictures are rebuilt on the feeding thread and decoded
// on the stream's own worker, one at a time. A picture that completes while the previous
// one is still being decoded is dropped, so a slow decoder shows fewer pictures instead of
// falling further and further behind.
class MJPEGRTPDecodePipeline final : public LiveVideoPipeline
{
public:
    explicit MJPEGRTPDecodePipeline(std::shared_ptr<MJPEGDecoder> decoder);

    using LiveVideoPipeline::feed;
    // The RTP timestamp is not used.
    void feed(const QByteArray &rtpPayload, bool marker,
              std::optional<std::uint32_t> timestamp = {}) override;

    DecodeCounts::Snapshot counts() const override { return m_decoder->counts().snapshot(); }
    void setDisplaySize(QSize size) override { m_decoder->setDisplaySize(size); }

    // Pictures dropped because a decode was still running.
    qint64 droppedWhileBusy() const { return m_droppedWhileBusy; }
    void waitUntilIdle() override { m_worker.sync(); }

private:
    std::mutex m_mutex;
    MJPEGDepacketizer m_depacketizer;
    std::shared_ptr<MJPEGDecoder> m_decoder;
    std::atomic<bool> m_busy { false };
    std::atomic<qint64> m_droppedWhileBusy { 0 };
    SerialQueue m_worker { "mjpeg-decode" }; // last: joined before the members above go
};

} // namespace daze

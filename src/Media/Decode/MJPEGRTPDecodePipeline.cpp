/*
 * Rebuilds JPEG files under the lock, then allows one decode queued or running at a time: the busy
 * flag is taken before queuing and cleared by the worker after decoding.
 */
#include "Media/Decode/MJPEGRTPDecodePipeline.h"

namespace daze {

MJPEGRTPDecodePipeline::MJPEGRTPDecodePipeline(std::shared_ptr<MJPEGDecoder> decoder)
    : m_decoder(std::move(decoder))
{ }

void MJPEGRTPDecodePipeline::feed(const QByteArray &rtpPayload, bool marker, std::optional<std::uint32_t>)
{
    std::optional<QByteArray> jpeg;
    {
        std::lock_guard lock(m_mutex);
        jpeg = m_depacketizer.feed(rtpPayload, marker);
    }
    if (!jpeg)
        return;
    if (m_busy.exchange(true)) {
        ++m_droppedWhileBusy;
        return;
    }
    m_worker.async([this, file = std::move(*jpeg)] {
        m_decoder->decode(file);
        m_busy = false;
    });
}

} // namespace daze

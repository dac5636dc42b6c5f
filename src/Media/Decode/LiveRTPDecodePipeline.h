#pragma once

#include "Media/Decode/FrameTrace.h"
#include "Media/Decode/LiveDecodeQueue.h"
#include "Media/Decode/LiveVideoPipeline.h"
#include "Media/Decode/VideoDecoder.h"
#include "Protocols/RTP/AccessUnitAssembler.h"
#include "Protocols/RTP/RTPTimestampUnwrapper.h"

#include <exception>
#include <memory>
#include <mutex>

namespace daze {

// The live path of an H.264 or HEVC stream: depacketise, collect a picture up to its end (the
// RTP marker, or a new timestamp), unwrap its timestamp, and hand it to the decoder through a
// LiveDecodeQueue, which drops work when decoding falls behind. feed() holds the pipeline's
// lock only for that.
template<typename Depacketizer, typename AccessUnit>
class LiveRTPDecodePipeline final : public LiveVideoPipeline
{
public:
    explicit LiveRTPDecodePipeline(std::shared_ptr<VideoDecoder> decoder,
                                   const Clock &clock = Clock::system())
        : m_decoder(std::move(decoder))
        , m_liveQueue(clock)
    { }

    using LiveVideoPipeline::feed;
    void feed(const QByteArray &rtpPayload, bool marker, std::optional<std::uint32_t> timestamp) override
    {
        std::lock_guard lock(m_mutex);
        m_units.clear();
        m_depacketizer.depacketize(rtpPayload, m_units);
        m_assembler.push(m_units, marker, timestamp,
                         [this](AccessUnitAssembler::Picture &&picture) { submit(std::move(picture)); });
    }

    // Decodes a whole picture at once on the calling thread, past the depacketiser and the
    // live queue (sources that receive whole frames over a recorder's own protocol).
    // Failures are swallowed like the queue's.
    void decodeNow(const AccessUnit &unit, std::optional<std::int64_t> ticks, bool output = true)
    {
        std::lock_guard lock(m_mutex);
        try {
            m_decoder->decode(unit, ticks, output);
        } catch (const std::exception &) { }
    }

    DecodeCounts::Snapshot counts() const override
    {
        DecodeCounts::Snapshot counts = m_decoder->counts().snapshot();
        const LiveDecodeQueue::Discarded discarded = m_liveQueue.discarded();
        counts.skippedDisposable = discarded.skippedDisposable;
        counts.droppedUntilKeyFrame = discarded.droppedUntilKeyFrame;
        counts.supersededByKeyFrame = discarded.supersededByKeyFrame;
        return counts;
    }
    void setDisplaySize(QSize size) override { m_decoder->setDisplaySize(size); }
    void waitUntilIdle() override { m_liveQueue.waitUntilIdle(); }

    VideoDecoder &decoder() { return *m_decoder; }
    LiveDecodeQueue &liveQueue() { return m_liveQueue; }

private:
    // Under m_mutex.
    void submit(AccessUnitAssembler::Picture &&picture)
    {
        AccessUnit unit(picture.units);
        const std::optional<std::int64_t> ticks = m_unwrapper.unwrap(picture.timestamp);
        if (ticks && FrameTrace::active())
            FrameTrace::mark(FrameTrace::Stage::arrived, double(*ticks) / 90000.0);
        bool disposable = false;
        if constexpr (requires { unit.isDisposable; })
            disposable = unit.isDisposable;
        VideoDecoder *decoder = m_decoder.get();
        m_liveQueue.submit(unit.isKeyFrame, disposable, [decoder, unit = std::move(unit), ticks] {
            try {
                decoder->decode(unit, ticks, true);
            } catch (const std::exception &) {
                // A picture that cannot be decoded is lost; the stream goes on.
            }
        });
    }

    std::mutex m_mutex;
    Depacketizer m_depacketizer;
    AccessUnitAssembler m_assembler { &AccessUnit::isSlice };
    RTPTimestampUnwrapper m_unwrapper;
    QList<QByteArray> m_units; // reused between packets
    std::shared_ptr<VideoDecoder> m_decoder;
    LiveDecodeQueue m_liveQueue; // after the decoder: its worker is joined first
};

} // namespace daze

#include "Streaming/NVRPlaybackChannelSource.h"

#include "Base/SerialQueue.h"
#include "Media/Decode/MJPEGDecoder.h"
#include "Media/Decode/PresentationTimeline.h"
#include "Media/Decode/RecordedRTPDecodePipeline.h"
#include "Media/Decode/VideoDecoder.h"
#include "Model/TalkError.h"
#include "Protocols/RTP/AnnexB.h"
#include "Protocols/RTP/H264AccessUnit.h"
#include "Protocols/RTP/HEVCAccessUnit.h"
#include "Protocols/RTP/MJPEGDepacketizer.h"
#include "Protocols/RTP/VideoParameterSets.h"

#include <QMetaObject>

#include <atomic>
#include <mutex>

namespace daze {

// Where the decoders of one stretch of the source's life deliver. Closed by cutOffDecoding()
// and by the source's destructor: from then on queued work is skipped and frames go nowhere.
struct NVRPlaybackChannelSource::FrameRoute
{
    std::mutex lock;
    NVRPlaybackChannelSource *source; // null once closed, under lock
    std::atomic<bool> open { true };
    std::atomic<bool> stepPending { false }; // one main-thread live step at a time
    std::atomic<int> queuedUnits { 0 };

    explicit FrameRoute(NVRPlaybackChannelSource *owner)
        : source(owner)
    { }

    void close()
    {
        open = false;
        // Waits for a delivery in progress; none starts afterwards.
        std::lock_guard guard(lock);
        source = nullptr;
    }

    static void deliver(const std::shared_ptr<FrameRoute> &route, const VideoFrame &frame)
    {
        std::lock_guard guard(route->lock);
        NVRPlaybackChannelSource *source = route->source;
        if (!source)
            return;
        source->m_latestFrame.store(frame);
        if (!route->stepPending.exchange(true)) {
            QMetaObject::invokeMethod(
                source, [source, route] { source->frameStepped(route); }, Qt::QueuedConnection);
        }
        source->m_frameSink.deliver(frame);
    }

    // The decoded-frame callback of a decoder: holds the route, never the source.
    static FrameSink handlerOf(const std::shared_ptr<FrameRoute> &route)
    {
        return [route](const VideoFrame &frame) { deliver(route, frame); };
    }
};

// The source's decode thread. Owned by the source; RTP closures reach it through a weak
// pointer, so a closure that outlives its source feeds nothing.
struct NVRPlaybackChannelSource::Worker
{
    SerialQueue queue { "playback-decode" };
};

namespace {

// The JPEG path of one pipeline: its own depacketiser, the source's shared decoder.
struct JPEGPath
{
    MJPEGDepacketizer depacketizer;
    std::shared_ptr<MJPEGDecoder> decoder;
};

} // namespace

NVRPlaybackChannelSource::NVRPlaybackChannelSource(int cameraIndex, QObject *parent)
    : VideoCameraSource(parent)
    , m_cameraIndex(cameraIndex)
    , m_route(std::make_shared<FrameRoute>(this))
    , m_worker(std::make_shared<Worker>())
    , m_timeline(std::make_shared<PresentationTimeline>())
{
    setStatus(SourceStatus::connecting());
}

NVRPlaybackChannelSource::~NVRPlaybackChannelSource()
{
    m_route->close();
    // Joins the worker; what is still queued is skipped, its route being closed. A closure
    // that holds the worker for a moment keeps it until it returns.
    m_worker.reset();
}

void NVRPlaybackChannelSource::cutOffDecoding()
{
    m_route->close();
    m_route = std::make_shared<FrameRoute>(this);
    resetAnnexBPath();
}

void NVRPlaybackChannelSource::waitUntilDecoded()
{
    m_worker->queue.sync();
}

int NVRPlaybackChannelSource::queuedUnits() const
{
    return m_route->queuedUnits;
}

void NVRPlaybackChannelSource::resetAnnexBPath()
{
    m_decoder.reset();
    m_pipelineCodec.reset();
}

void NVRPlaybackChannelSource::frameStepped(const std::shared_ptr<FrameRoute> &route)
{
    route->stepPending = false;
    if (!route->open)
        return;
    if (!status().isLive())
        setStatus(SourceStatus::live());
}

void NVRPlaybackChannelSource::setKeyFramesOnly(bool keyFramesOnly)
{
    // Leaving it, the next picture would refer to pictures that were never decoded.
    if (m_keyFramesOnly->exchange(keyFramesOnly) && !keyFramesOnly)
        m_awaitingKeyframe = true;
}

bool NVRPlaybackChannelSource::ingest(const QByteArray &annexB, bool isKeyframe, Codec codec,
                                      UnitShown onShown)
{
    if (!isKeyframe && m_keyFramesOnly->load())
        return false;
    // The gate opens on a key frame even when that unit turns out to hold nothing.
    if (m_awaitingKeyframe) {
        if (!isKeyframe)
            return false;
        m_awaitingKeyframe = false;
    }
    // Another codec gets a new decoder; the gate stays open.
    if (m_pipelineCodec != codec) {
        m_decoder.reset();
        m_pipelineCodec = codec;
    }
    if (!m_decoder) {
        try {
            auto decoder = std::make_shared<VideoDecoder>();
            decoder->setOnDecodedFrame(FrameRoute::handlerOf(m_route));
            m_decoder = std::move(decoder);
        } catch (const std::exception &) {
            // Tried again with the next unit.
            return false;
        }
    }
    QList<QByteArray> units = AnnexB::split(annexB);
    if (units.isEmpty())
        return false;

    const std::shared_ptr<FrameRoute> route = m_route;
    if (route->queuedUnits >= kMaxQueuedUnits) {
        // Decoding fell behind: this unit is lost, so the pictures after it would only decode
        // into artefacts until the next key frame.
        m_awaitingKeyframe = true;
        return false;
    }
    ++route->queuedUnits;
    m_worker->queue.async(
        [route, decoder = m_decoder, units = std::move(units), codec, onShown = std::move(onShown)] {
            --route->queuedUnits;
            if (!route->open)
                return;
            try {
                if (codec == Codec::hevc)
                    decoder->decode(HEVCAccessUnit(units), std::nullopt, true);
                else
                    decoder->decode(H264AccessUnit(units), std::nullopt, true);
            } catch (const std::exception &) {
                // A picture that cannot be decoded is lost; the stream goes on.
                return;
            }
            if (!onShown)
                return;
            // Under the route's lock: a closed route has no source to post to, and a source waits
            // for this before it goes.
            std::lock_guard guard(route->lock);
            if (route->source)
                QMetaObject::invokeMethod(
                    route->source,
                    [route, onShown = std::move(onShown)] {
                        if (route->open)
                            onShown();
                    },
                    Qt::QueuedConnection);
        });
    return true;
}

std::optional<NVRPlaybackChannelSource::RTPPacketSink>
NVRPlaybackChannelSource::makeRTPPipeline(const SDPSession::Media &media, ShownHandler onShown)
{
    resetAnnexBPath();
    const std::optional<SDPSession::VideoCodec> codec = media.videoCodec();
    if (!codec)
        return std::nullopt;
    const std::weak_ptr<Worker> worker = m_worker;
    const std::shared_ptr<FrameRoute> route = m_route;

    switch (codec->kind) {
    case SDPSession::VideoCodec::Kind::h264:
    case SDPSession::VideoCodec::Kind::hevc: {
        const bool hevc = codec->kind == SDPSession::VideoCodec::Kind::hevc;
        const std::optional<VideoParameterSets> sets = hevc
            ? VideoParameterSets::fromHEVCFormatParameters(media.fmtp)
            : VideoParameterSets::fromH264FormatParameters(media.fmtp);
        std::shared_ptr<VideoDecoder> decoder;
        try {
            decoder = std::make_shared<VideoDecoder>(sets);
        } catch (const std::exception &) {
            return std::nullopt;
        }
        decoder->setOnDecodedFrame(FrameRoute::handlerOf(route));
        auto pipeline = std::make_shared<RecordedRTPDecodePipeline>(
            hevc ? RecordedRTPDecodePipeline::Codec::hevc : RecordedRTPDecodePipeline::Codec::h264,
            std::move(decoder), m_timeline, m_keyFramesOnly, std::move(onShown));
        // Whether packets are being dropped; only the thread that feeds the closure reads it.
        auto dropping = std::make_shared<bool>(false);
        return RTPPacketSink([worker, route, pipeline, dropping](const RTPPacket &packet, bool show) {
            const std::shared_ptr<Worker> thread = worker.lock();
            if (!thread || !route->open)
                return;
            // A server that sends faster than the worker decodes would otherwise queue
            // without bound. Dropping ends after a picture's last packet, with room again.
            if (*dropping || route->queuedUnits >= kMaxQueuedPackets) {
                *dropping = !packet.marker || route->queuedUnits >= kMaxQueuedPackets;
                if (!*dropping)
                    thread->queue.async([route, pipeline] {
                        if (route->open)
                            pipeline->restartAfterLoss();
                    });
                return;
            }
            ++route->queuedUnits;
            thread->queue.async([route, pipeline, packet, show] {
                --route->queuedUnits;
                if (route->open)
                    pipeline->feed(packet, show);
            });
        });
    }
    case SDPSession::VideoCodec::Kind::mjpeg: {
        if (!m_jpegDecoder) {
            try {
                m_jpegDecoder = std::make_shared<MJPEGDecoder>();
            } catch (const std::exception &) {
                return std::nullopt;
            }
        }
        // Only the worker decodes with it, so a handler replaced here takes effect between
        // two pictures.
        m_jpegDecoder->setOnDecodedFrame(FrameRoute::handlerOf(route));
        auto path = std::make_shared<JPEGPath>();
        path->decoder = m_jpegDecoder;
        return RTPPacketSink([worker, route, path](const RTPPacket &packet, bool show) {
            // A picture not to be shown is not even reassembled: JPEG pictures stand alone.
            if (!show)
                return;
            const std::shared_ptr<Worker> thread = worker.lock();
            if (!thread || !route->open)
                return;
            thread->queue.async([route, path, packet] {
                if (!route->open)
                    return;
                if (std::optional<QByteArray> jpeg = path->depacketizer.feed(packet.payload, packet.marker))
                    path->decoder->decode(*jpeg);
            });
        });
    }
    case SDPSession::VideoCodec::Kind::other:
        break;
    }
    return std::nullopt;
}

void NVRPlaybackChannelSource::setFrameSink(FrameSink sink)
{
    m_frameSink.set(std::move(sink));
}

std::optional<VideoFrame> NVRPlaybackChannelSource::latestFrame() const
{
    return m_latestFrame.load();
}

QCoro::Task<std::shared_ptr<TalkChannel>> NVRPlaybackChannelSource::openTalk()
{
    throw TalkError::notConnected();
    co_return std::shared_ptr<TalkChannel> {};
}

} // namespace daze

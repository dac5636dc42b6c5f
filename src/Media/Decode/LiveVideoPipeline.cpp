/*
 * Chooses decoder and pipeline by codec. Each branch builds a shared decoder, gives it the frame
 * callback before any pipeline exists, and hands the decoder over.
 */
#include "Media/Decode/LiveVideoPipeline.h"

#include "Media/Decode/H264RTPDecodePipeline.h"
#include "Media/Decode/HEVCRTPDecodePipeline.h"
#include "Media/Decode/MJPEGRTPDecodePipeline.h"

namespace daze {

std::unique_ptr<LiveVideoPipeline> LiveVideoPipeline::create(Codec codec, const QMap<QString, QString> &fmtp,
                                                             FrameSink onDecodedFrame, const Clock &clock,
                                                             FFmpegLogSubject logSubject)
{
    switch (codec) {
    case Codec::mjpeg: {
        auto decoder = std::make_shared<MJPEGDecoder>(logSubject);
        decoder->setOnDecodedFrame(std::move(onDecodedFrame));
        // The JPEG pipeline takes no clock: it drops pictures because a decode is still running,
        // not because they are old.
        return std::make_unique<MJPEGRTPDecodePipeline>(std::move(decoder));
    }
    case Codec::hevc: {
        auto decoder
            = std::make_shared<VideoDecoder>(VideoParameterSets::fromHEVCFormatParameters(fmtp), logSubject);
        decoder->setOnDecodedFrame(std::move(onDecodedFrame));
        return std::make_unique<HEVCRTPDecodePipeline>(std::move(decoder), clock);
    }
    // H.264 and other codecs leave the switch for the H.264 path below, as would any value outside
    // the enumerators.
    case Codec::h264:
    case Codec::other:
        break;
    }
    auto decoder
        = std::make_shared<VideoDecoder>(VideoParameterSets::fromH264FormatParameters(fmtp), logSubject);
    decoder->setOnDecodedFrame(std::move(onDecodedFrame));
    return std::make_unique<H264RTPDecodePipeline>(std::move(decoder), clock);
}

} // namespace daze

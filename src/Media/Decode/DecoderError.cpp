/*
 * Builds a DecoderError's text from its kind and FFmpeg status, and its log context from
 * av_strerror. missingParameterSets has no FFmpeg code, so its status appears in neither.
 */
#include "Media/Decode/DecoderError.h"

extern "C" {
#include <libavutil/error.h>
}

namespace daze {

namespace {

QString nameOf(DecoderError::Kind kind)
{
    switch (kind) {
    case DecoderError::Kind::invalidExtradata:
        return QStringLiteral("invalidExtradata");
    case DecoderError::Kind::codecOpenFailed:
        return QStringLiteral("codecOpenFailed");
    case DecoderError::Kind::packetAllocationFailed:
        return QStringLiteral("packetAllocationFailed");
    case DecoderError::Kind::sendPacketFailed:
        return QStringLiteral("sendPacketFailed");
    case DecoderError::Kind::missingParameterSets:
        return QStringLiteral("missingParameterSets");
    }
    // Reached only for a value outside the enum's named cases.
    return QStringLiteral("unknown");
}

QString textOf(DecoderError::Kind kind, std::int32_t status)
{
    if (kind == DecoderError::Kind::missingParameterSets)
        return nameOf(kind);
    // For example, sendPacketFailed with status -22 gives "sendPacketFailed(-22)".
    return nameOf(kind) + u'(' + QString::number(status) + u')';
}

QString ffmpegDescription(DecoderError::Kind kind, std::int32_t status)
{
    if (kind == DecoderError::Kind::missingParameterSets)
        return {};
    // The buffer is zero-filled and sized to FFmpeg's maximum, so the text stays terminated.
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(status, text, sizeof text);
    return QStringLiteral("FFmpeg: ") + QString::fromUtf8(text);
}

} // namespace

// Every kind is marked as worth retrying.
DecoderError::DecoderError(Kind kind, std::int32_t status)
    : Error(textOf(kind, status), Retry::worthRetrying, ffmpegDescription(kind, status))
    , m_kind(kind)
    , m_status(status)
{ }

} // namespace daze

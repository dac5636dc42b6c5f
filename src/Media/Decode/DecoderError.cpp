#include "Media/Decode/DecoderError.h"

namespace daze {

namespace {
const char *nameOf(DecoderError::Kind kind)
{
    switch (kind) {
    case DecoderError::Kind::formatDescriptionCreationFailed:
        return "formatDescriptionCreationFailed";
    case DecoderError::Kind::sessionCreationFailed:
        return "sessionCreationFailed";
    case DecoderError::Kind::sampleBufferCreationFailed:
        return "sampleBufferCreationFailed";
    case DecoderError::Kind::decodeFailed:
        return "decodeFailed";
    case DecoderError::Kind::missingParameterSets:
        return "missingParameterSets";
    }
    return "unknown";
}
} // namespace

DecoderError::DecoderError(Kind kind, std::int32_t status)
    : m_kind(kind)
    , m_status(status)
    , m_text(nameOf(kind))
{
    if (kind != Kind::missingParameterSets) {
        // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "(" + ... + ")".
        m_text += '(';
        m_text += std::to_string(status);
        m_text += ')';
    }
}

} // namespace daze

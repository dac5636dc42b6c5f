#pragma once

#include "Base/Error.h"

#include <cstdint>

namespace daze {

// A video decoder's failures, named after the FFmpeg step that reported them, with FFmpeg's
// status code (a negative AVERROR) where one exists. They carry no sentence for the user; their
// text is the case name and the code ("sendPacketFailed(-1094995529)", "missingParameterSets"),
// as the live source's status shows a failure without a text of its own. The context holds
// FFmpeg's own description of the code for the log. A later unit may decode: worth retrying.
class DecoderError : public Error
{
public:
    enum class Kind {
        invalidExtradata, // the parameter sets cannot make the codec's extradata
        codecOpenFailed, // no decoder, or the codec context could not be allocated or opened
        packetAllocationFailed, // the coded packet could not be allocated
        sendPacketFailed, // avcodec_send_packet rejected the unit
        missingParameterSets, // no codec context yet: no complete parameter sets so far
    };

    explicit DecoderError(Kind kind, std::int32_t status = 0);

    Kind kind() const { return m_kind; }
    std::int32_t status() const { return m_status; }

private:
    Kind m_kind;
    std::int32_t m_status;
};

} // namespace daze

#pragma once

#include "Media/Decode/LiveRTPDecodePipeline.h"
#include "Protocols/RTP/H264AccessUnit.h"
#include "Protocols/RTP/H264Depacketizer.h"

namespace daze {

using H264RTPDecodePipeline = LiveRTPDecodePipeline<H264Depacketizer, H264AccessUnit>;

} // namespace daze

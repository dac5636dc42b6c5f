#pragma once

#include "Media/Decode/LiveRTPDecodePipeline.h"
#include "Protocols/RTP/HEVCAccessUnit.h"
#include "Protocols/RTP/HEVCDepacketizer.h"

namespace daze {

// HEVC pictures carry no disposable flag: under load only the age and count rules drop them.
using HEVCRTPDecodePipeline = LiveRTPDecodePipeline<HEVCDepacketizer, HEVCAccessUnit>;

} // namespace daze

// The session-description reader over arbitrary text: never fails, never crashes, and every
// section it keeps is audio or video.
#include "Protocols/RTSP/SDPSession.h"

#include <cstdint>
#include <cstdlib>

using namespace daze;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const SDPSession sdp = SDPSession::parse(text);
    for (const auto &media : sdp.media) {
        if (media.type != SDPSession::Media::MediaType::video
            && media.type != SDPSession::Media::MediaType::audio)
            std::abort();
        (void)media.videoCodec();
    }
    (void)sdp.firstVideo();
    (void)sdp.firstAudio();
    return 0;
}

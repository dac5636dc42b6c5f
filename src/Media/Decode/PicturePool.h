#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstddef>

namespace daze {

// Picture memory for decoders that gives back what is not needed. libavcodec's own pool keeps
// every buffer it ever made until the decoder closes, so a live stream whose pictures once piled
// up (a player's lead that grew on a busy machine, a slow view) would hold that peak for the
// rest of the connection: 3 MB a picture at 1080p. Here released planes are kept as spares only
// while they are needed: a plane size's spares that went unused for a whole window of kWindow
// pictures go back to the system, all but kSpares, and there are never more spares than
// pictures in use, plus kSpares.
//
// The spares are shared by every decoder in the process: sixteen streams of one size need only a
// few more than one (their pictures come and go at different moments), where spares of each
// decoder's own would cost two pictures a stream. The spares of a size go when no picture of
// that size is left.
//
// install() sets the context's get_buffer2 before avcodec_open2(). Pictures may outlive their
// decoder and may be released on any thread.
class PicturePool
{
public:
    // Spares kept beyond the fewest a window needed, and the window's length in pictures made
    // (of one plane size, by every decoder).
    static constexpr std::size_t kSpares = 2;
    static constexpr std::size_t kWindow = 64;

    PicturePool() = delete;

    // Pictures of this context come from the pool (formats libavcodec must allocate itself, such
    // as hardware frames, still come from libavcodec).
    static void install(AVCodecContext *context);

    // Spare first planes held now, of every size, for tests.
    static std::size_t spareCount();
    // First planes mapped since the program started, for benchmarks: steady streams should need
    // none beyond their start.
    static std::size_t mapCount();
};

} // namespace daze

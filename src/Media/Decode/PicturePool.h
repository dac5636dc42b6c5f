#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstddef>

namespace daze {

// Picture memory for one decoder that gives back what it does not need. libavcodec's own pool
// keeps every buffer it ever made until the decoder closes, so a live stream whose pictures
// once piled up (a player's lead that grew on a busy machine, a slow view) would hold that peak
// for the rest of the connection: 3 MB a picture at 1080p. Here the planes of a released
// picture are kept for reuse only up to a few spares; the rest go back to the system at once.
//
// install() sets the context's get_buffer2 before avcodec_open2(). The pool outlives its owner
// for as long as a picture from it lives; pictures may be released on any thread.
class PicturePool
{
public:
    // Spare pictures kept beyond those in use.
    static constexpr std::size_t kSpares = 2;

    PicturePool();
    ~PicturePool();
    PicturePool(const PicturePool &) = delete;
    PicturePool &operator=(const PicturePool &) = delete;

    // Pictures of this context come from the pool (formats libavcodec must allocate itself, such
    // as hardware frames, still come from libavcodec).
    void install(AVCodecContext *context);

    // Spare pictures held now (their first planes), for tests.
    std::size_t spareCount() const;

private:
    struct State;
    State *m_state;
};

} // namespace daze

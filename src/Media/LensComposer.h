#pragma once

#include "Media/Decode/VideoFrame.h"
#include "Media/FFmpegHandles.h"

#include <QSize>

#include <array>
#include <memory>
#include <optional>

struct AVBufferPool;
struct SwsContext;

namespace daze {

// Draws the two lens pictures of a dual-lens camera side by side into one planar YUV 4:2:0
// frame (limited range): the first lens on the left, the second on the right, each scaled to
// the taller picture's height keeping its aspect, a missing picture's half black at the other
// picture's size. The result is an ordinary decoded frame, so the tile, the latest-frame box and
// snapshots treat it like any other.
//
// Keeps its scalers and its output buffer pool between calls, so it belongs to one thread.
class LensComposer
{
public:
    // The composed frame: the two halves' widths (each even) and the common height.
    struct Layout
    {
        int firstWidth = 0;
        int secondWidth = 0;
        int height = 0;

        int width() const { return firstWidth + secondWidth; }
        bool operator==(const Layout &) const = default;
    };

    LensComposer();
    ~LensComposer();
    LensComposer(const LensComposer &) = delete;
    LensComposer &operator=(const LensComposer &) = delete;

    // The composed size for the two picture sizes (absent = no picture of that lens); nothing
    // when both are absent or a height is not positive.
    static std::optional<Layout> layout(std::optional<QSize> first, std::optional<QSize> second);
    // A picture's width at `targetHeight`, keeping its aspect, rounded to the nearest even
    // number (halves away from zero) so that each half starts on a chroma sample.
    static int scaledWidth(int width, int height, int targetHeight);

    // The composed frame with the given presentation time; nothing when both pictures are
    // absent or any step fails (the caller simply tries again with the next pictures).
    std::optional<VideoFrame> compose(const std::optional<VideoFrame> &first,
                                      const std::optional<VideoFrame> &second, double presentationTime);

private:
    struct ScalerKey
    {
        int width = 0;
        int height = 0;
        int format = -1;
        bool fullRange = false;
        int targetWidth = 0;
        int targetHeight = 0;
        bool operator==(const ScalerKey &) const = default;
    };
    struct Scaler
    {
        ScalerKey key;
        ffmpeg::ScalerHandle context;
    };

    AVFrame *makeBuffer(int width, int height);
    bool draw(Scaler &scaler, const AVFrame &picture, AVFrame &output, int x, int width);

    // One per lens, since each lens keeps its own size and format.
    std::array<Scaler, 2> m_scalers;
    // Output buffers of the current composed size; rebuilt only when that size changes. Frames
    // still out with the tile keep their buffers alive after a rebuild.
    ffmpeg::BufferPoolHandle m_pool;
    QSize m_poolSize;
};

} // namespace daze

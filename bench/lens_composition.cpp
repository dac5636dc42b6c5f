// What joining a dual-lens camera's two pictures costs per composed frame: the drawing alone
// (LensComposer, scaling both pictures into one YUV 4:2:0 frame), and a whole round through the
// compositor's queue to its sink.

#include "BenchMain.h"
#include "Media/LensCompositor.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <benchmark/benchmark.h>

#include <atomic>
#include <stdexcept>

using namespace daze;

namespace {

// A picture with some structure in every plane, as a decoder would hand it over.
VideoFrame picture(int width, int height)
{
    AVFrame *frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame, 0) < 0)
        throw std::runtime_error("no frame buffer");
    for (int plane = 0; plane < 3; ++plane) {
        const int w = plane ? (width + 1) / 2 : width;
        const int h = plane ? (height + 1) / 2 : height;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                frame->data[plane][y * frame->linesize[plane] + x] = uint8_t((x + 3 * y + 50 * plane) & 0xff);
    }
    return VideoFrame::adopt(frame, 0);
}

// Arguments: first lens width, height, second lens width, height.
void BM_Compose(benchmark::State &state)
{
    const VideoFrame first = picture(int(state.range(0)), int(state.range(1)));
    const VideoFrame second = picture(int(state.range(2)), int(state.range(3)));
    LensComposer composer;
    for (auto _ : state) {
        auto composed = composer.compose(first, second, 0);
        if (!composed)
            state.SkipWithError("composition failed");
        benchmark::DoNotOptimize(composed);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Compose)
    ->Args({ 1920, 1080, 1280, 720 })
    ->Args({ 1920, 1080, 1920, 1080 })
    ->Args({ 1280, 720, 640, 360 })
    ->Args({ 640, 360, 640, 360 })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One first-lens picture in, one composed frame out at the sink: the drawing plus the hop to
// the compositor's thread.
void BM_CompositorRoundTrip(benchmark::State &state)
{
    const VideoFrame first = picture(1920, 1080);
    const VideoFrame second = picture(1280, 720);
    LensCompositor compositor;
    std::atomic<int> delivered = 0;
    compositor.setOutput([&delivered](const VideoFrame &) { ++delivered; });
    compositor.submit(second, 1);
    compositor.waitUntilIdle();
    for (auto _ : state) {
        compositor.submit(first, 0);
        compositor.waitUntilIdle();
    }
    if (delivered != int(state.iterations()) + 1)
        state.SkipWithError("a composition was lost");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompositorRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

DAZE_BENCHMARK_MAIN()

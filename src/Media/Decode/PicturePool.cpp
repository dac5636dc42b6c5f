#include "Media/Decode/PicturePool.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include <sys/mman.h>

namespace daze {

namespace {

// libavcodec reads up to this far past a plane with its vector code (its own pool adds the same).
constexpr std::size_t kPlanePadding = 16 + 64 - 1;
constexpr int kPlanes = 4;

// Planes are mapped pages of their own rather than heap blocks: a freed plane goes back to the
// system at once, where a heap would keep the memory of a pile-up in its arenas. Mapped pages
// come zeroed and page-aligned (libavcodec wants 64 bytes).
std::uint8_t *mapPlane(std::size_t size)
{
    void *data
        = ::mmap(nullptr, size + kPlanePadding, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return data == MAP_FAILED ? nullptr : static_cast<std::uint8_t *>(data);
}

void unmapPlane(std::uint8_t *data, std::size_t size)
{
    ::munmap(data, size + kPlanePadding);
}

} // namespace

struct PicturePool::State
{
    // The owner's reference and one per plane buffer handed out.
    std::atomic<long> references { 1 };

    mutable std::mutex lock;
    // The layout the spares are for; a picture of another layout frees them.
    std::array<std::size_t, kPlanes> sizes {};
    std::array<std::vector<std::uint8_t *>, kPlanes> spares;

    struct Ticket
    {
        State *state;
        int plane;
        std::size_t size;
    };

    void release()
    {
        if (references.fetch_sub(1, std::memory_order_acq_rel) != 1)
            return;
        for (int plane = 0; plane < kPlanes; ++plane)
            for (std::uint8_t *data : spares[size_t(plane)])
                unmapPlane(data, sizes[size_t(plane)]);
        delete this;
    }

    // A new layout: spares of the old one go.
    void useLayout(const std::array<std::size_t, kPlanes> &layout)
    {
        std::lock_guard guard(lock);
        if (layout == sizes)
            return;
        for (int plane = 0; plane < kPlanes; ++plane) {
            for (std::uint8_t *data : spares[size_t(plane)])
                unmapPlane(data, sizes[size_t(plane)]);
            spares[size_t(plane)].clear();
        }
        sizes = layout;
    }

    AVBufferRef *take(int plane, std::size_t size)
    {
        std::uint8_t *data = nullptr;
        {
            std::lock_guard guard(lock);
            auto &list = spares[size_t(plane)];
            if (sizes[size_t(plane)] == size && !list.empty()) {
                data = list.back();
                list.pop_back();
            }
        }
        if (!data)
            data = mapPlane(size);
        if (!data)
            return nullptr;
        auto *ticket = new Ticket { this, plane, size };
        AVBufferRef *buffer = av_buffer_create(data, size + kPlanePadding, &State::giveBack, ticket, 0);
        if (!buffer) {
            delete ticket;
            unmapPlane(data, size);
            return nullptr;
        }
        references.fetch_add(1, std::memory_order_relaxed);
        return buffer;
    }

    static void giveBack(void *opaque, std::uint8_t *data)
    {
        auto *ticket = static_cast<Ticket *>(opaque);
        State *state = ticket->state;
        bool kept = false;
        {
            std::lock_guard guard(state->lock);
            auto &list = state->spares[size_t(ticket->plane)];
            if (state->sizes[size_t(ticket->plane)] == ticket->size && list.size() < kSpares) {
                list.push_back(data);
                kept = true;
            }
        }
        if (!kept)
            unmapPlane(data, ticket->size);
        delete ticket;
        state->release();
    }

    static int getBuffer(AVCodecContext *context, AVFrame *frame, int flags)
    {
        const auto format = AVPixelFormat(frame->format);
        const AVPixFmtDescriptor *descriptor = av_pix_fmt_desc_get(format);
        if (!descriptor || (descriptor->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_PAL))
            || !(context->codec->capabilities & AV_CODEC_CAP_DR1) || frame->width <= 0 || frame->height <= 0)
            return avcodec_default_get_buffer2(context, frame, flags);

        // The same layout as libavcodec's own pool: dimensions aligned for the codec, and a width
        // widened until every line starts aligned.
        int width = frame->width;
        int height = frame->height;
        int strideAlign[AV_NUM_DATA_POINTERS] = {};
        avcodec_align_dimensions2(context, &width, &height, strideAlign);
        int linesizes[kPlanes] = {};
        for (int attempt = 0;; ++attempt) {
            if (av_image_fill_linesizes(linesizes, format, width) < 0 || attempt > 16)
                return AVERROR(EINVAL);
            bool aligned = true;
            for (int i = 0; i < kPlanes; ++i)
                aligned = aligned && (strideAlign[i] <= 0 || linesizes[i] % strideAlign[i] == 0);
            if (aligned)
                break;
            width += width & ~(width - 1);
        }
        ptrdiff_t strides[kPlanes];
        for (int i = 0; i < kPlanes; ++i)
            strides[i] = linesizes[i];
        std::size_t planeSizes[kPlanes] = {};
        if (av_image_fill_plane_sizes(planeSizes, format, height, strides) < 0)
            return AVERROR(EINVAL);
        std::array<std::size_t, kPlanes> layout {};
        for (int i = 0; i < kPlanes; ++i)
            layout[size_t(i)] = planeSizes[i];

        auto *state = static_cast<State *>(context->opaque);
        state->useLayout(layout);
        for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i) {
            frame->data[i] = nullptr;
            frame->linesize[i] = 0;
        }
        frame->extended_data = frame->data;
        for (int i = 0; i < kPlanes && planeSizes[i] > 0; ++i) {
            frame->buf[i] = state->take(i, planeSizes[i]);
            if (!frame->buf[i]) {
                for (int j = 0; j < i; ++j)
                    av_buffer_unref(&frame->buf[j]);
                return AVERROR(ENOMEM);
            }
            frame->data[i] = frame->buf[i]->data;
            frame->linesize[i] = linesizes[i];
        }
        return 0;
    }
};

PicturePool::PicturePool()
    : m_state(new State)
{ }

PicturePool::~PicturePool()
{
    m_state->release();
}

void PicturePool::install(AVCodecContext *context)
{
    context->opaque = m_state;
    context->get_buffer2 = &State::getBuffer;
#if LIBAVCODEC_VERSION_MAJOR < 60
    // Older libavcodec asks to be told (and says so in the log); later ones take it as given.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    context->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#endif
}

std::size_t PicturePool::spareCount() const
{
    std::lock_guard guard(m_state->lock);
    return m_state->spares[0].size();
}

} // namespace daze

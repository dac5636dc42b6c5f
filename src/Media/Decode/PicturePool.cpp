#include "Media/Decode/PicturePool.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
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

// Planes handed out and spare, by plane and size, for the whole process.
class Spares
{
public:
    static Spares &instance()
    {
        // Never destroyed: a picture may be released after the program has begun to end.
        static Spares *spares = new Spares;
        return *spares;
    }

    AVBufferRef *take(int plane, std::size_t size)
    {
        const Key key { plane, size };
        std::uint8_t *data = nullptr;
        std::vector<std::uint8_t *> unused;
        {
            std::lock_guard guard(m_lock);
            Planes &planes = m_planes[key];
            ++planes.inUse;
            if (!planes.spares.empty()) {
                data = planes.spares.back();
                planes.spares.pop_back();
            }
            planes.fewestSpares = std::min(planes.fewestSpares, planes.spares.size());
            if (++planes.taken == PicturePool::kWindow) {
                // The fewest spares of the window were never needed in it: they go, but for a
                // margin for a window busier than this one.
                const std::size_t surplus
                    = planes.fewestSpares - std::min(planes.fewestSpares, PicturePool::kSpares);
                unused.assign(planes.spares.begin(), planes.spares.begin() + std::ptrdiff_t(surplus));
                planes.spares.erase(planes.spares.begin(), planes.spares.begin() + std::ptrdiff_t(surplus));
                planes.taken = 0;
                planes.fewestSpares = planes.spares.size();
            }
        }
        for (std::uint8_t *spare : unused)
            unmapPlane(spare, size);
        if (!data) {
            data = mapPlane(size);
            if (plane == 0)
                m_maps.fetch_add(1, std::memory_order_relaxed);
        }
        auto *ticket = data ? new Key(key) : nullptr;
        AVBufferRef *buffer
            = data ? av_buffer_create(data, size + kPlanePadding, &Spares::released, ticket, 0) : nullptr;
        if (!buffer) {
            delete ticket;
            giveBack(key, data);
        }
        return buffer;
    }

    std::size_t mapCount() const { return m_maps.load(std::memory_order_relaxed); }

    std::size_t spareCount()
    {
        std::lock_guard guard(m_lock);
        std::size_t count = 0;
        for (const auto &[key, planes] : m_planes)
            count += key.first == 0 ? planes.spares.size() : 0;
        return count;
    }

private:
    using Key = std::pair<int, std::size_t>;

    struct Planes
    {
        std::size_t inUse = 0;
        std::vector<std::uint8_t *> spares;
        // Pictures made in this window, and the fewest spares held since it began.
        std::size_t taken = 0;
        std::size_t fewestSpares = 0;
    };

    static void released(void *opaque, std::uint8_t *data)
    {
        const std::unique_ptr<Key> key(static_cast<Key *>(opaque));
        instance().giveBack(*key, data);
    }

    // data may be null: a plane counted in use that could not be handed out.
    void giveBack(const Key &key, std::uint8_t *data)
    {
        std::vector<std::uint8_t *> freed;
        {
            std::lock_guard guard(m_lock);
            const auto found = m_planes.find(key);
            Planes &planes = found->second;
            --planes.inUse;
            // A stream that stalls after a pile-up makes no more pictures to close a window:
            // beyond as many spares as pictures in use, a plane goes at once.
            if (data && planes.inUse > 0 && planes.spares.size() < planes.inUse + PicturePool::kSpares) {
                planes.spares.push_back(data);
                data = nullptr;
            }
            if (planes.inUse == 0) {
                freed.swap(planes.spares);
                m_planes.erase(found);
            }
        }
        // Unmapping takes its time; other decoders need not wait for it.
        if (data)
            freed.push_back(data);
        for (std::uint8_t *plane : freed)
            unmapPlane(plane, key.second);
    }

    std::mutex m_lock;
    std::map<Key, Planes> m_planes;
    std::atomic<std::size_t> m_maps { 0 };
};

int getBuffer(AVCodecContext *context, AVFrame *frame, int flags)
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
    for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i) {
        frame->data[i] = nullptr;
        frame->linesize[i] = 0;
    }
    frame->extended_data = frame->data;
    for (int i = 0; i < kPlanes && planeSizes[i] > 0; ++i) {
        frame->buf[i] = Spares::instance().take(i, planeSizes[i]);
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

} // namespace

void PicturePool::install(AVCodecContext *context)
{
    context->get_buffer2 = &getBuffer;
#if LIBAVCODEC_VERSION_MAJOR < 60
    // Older libavcodec asks to be told (and says so in the log); later ones take it as given.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    context->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#endif
}

std::size_t PicturePool::spareCount()
{
    return Spares::instance().spareCount();
}

std::size_t PicturePool::mapCount()
{
    return Spares::instance().mapCount();
}

} // namespace daze

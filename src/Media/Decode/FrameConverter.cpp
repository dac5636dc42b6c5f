#include "Media/Decode/FrameConverter.h"

#include "Media/FFmpegLog.h"

#include "Media/Decode/ScalerChoices.h"

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <mutex>
#include <vector>

namespace daze {

int pictureColorspace(const AVFrame &frame)
{
    switch (frame.colorspace) {
    case AVCOL_SPC_BT709:
        return SWS_CS_ITU709;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
        return SWS_CS_BT2020;
    case AVCOL_SPC_SMPTE240M:
        return SWS_CS_SMPTE240M;
    case AVCOL_SPC_FCC:
        return SWS_CS_FCC;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
        return SWS_CS_ITU601;
    default:
        // Unsignalled: HD pictures are BT.709 in practice, smaller ones BT.601.
        return frame.height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    }
}

// Buffers of one size, shared by the converter and the images it made. Two or three images
// of a view are out at a time (the one on screen, the newest, one being made), so a few spares
// cover every steady stream; a buffer of a size no longer made is freed when it comes back.
class FrameConverter::BufferPool
{
public:
    static constexpr size_t kSpares = 3;

    ~BufferPool()
    {
        for (void *buffer : m_spares)
            av_free(buffer);
    }

    // A buffer of `bytes`, from the spares when one fits.
    void *take(size_t bytes)
    {
        {
            std::lock_guard guard(m_lock);
            if (bytes != m_bytes) {
                for (void *buffer : m_spares)
                    av_free(buffer);
                m_spares.clear();
                m_bytes = bytes;
            }
            if (!m_spares.empty()) {
                void *buffer = m_spares.back();
                m_spares.pop_back();
                return buffer;
            }
            ++m_made;
        }
        // Aligned for swscale's vector stores.
        return av_malloc(bytes);
    }

    void give(void *buffer, size_t bytes)
    {
        {
            std::lock_guard guard(m_lock);
            if (bytes == m_bytes && m_spares.size() < kSpares) {
                m_spares.push_back(buffer);
                return;
            }
        }
        av_free(buffer);
    }

    quint64 made() const
    {
        std::lock_guard guard(m_lock);
        return m_made;
    }

private:
    mutable std::mutex m_lock;
    size_t m_bytes = 0;
    std::vector<void *> m_spares;
    quint64 m_made = 0;
};

namespace {

struct Lease
{
    std::shared_ptr<void> pool; // keeps the pool while the image lives
    void (*give)(void *pool, void *buffer, size_t bytes);
    void *buffer;
    size_t bytes;
};

void releaseLease(void *info)
{
    auto *lease = static_cast<Lease *>(info);
    lease->give(lease->pool.get(), lease->buffer, lease->bytes);
    delete lease;
}

} // namespace

FrameConverter::FrameConverter()
    : m_pool(std::make_shared<BufferPool>())
{ }

FrameConverter::~FrameConverter() = default;

quint64 FrameConverter::buffersMade() const
{
    return m_pool->made();
}

QImage FrameConverter::convert(const VideoFrame &frame, QSize size)
{
    if (frame.isNull())
        return {};
    const AVFrame &picture = *frame.picture;
    if (picture.width <= 0 || picture.height <= 0)
        return {};
    if (size.isEmpty())
        size = QSize(picture.width, picture.height);

    bool fullRange = picture.color_range == AVCOL_RANGE_JPEG;
    const AVPixelFormat format = withoutJPEGRange(AVPixelFormat(picture.format), &fullRange);
    const Key key { picture.width, picture.height, format, pictureColorspace(picture), fullRange, size };
    if (!m_scaler || !(key == m_key)) {
        installFFmpegLog();
        m_scaler.reset(sws_getContext(
            picture.width, picture.height, format, size.width(), size.height(), AV_PIX_FMT_RGB32,
            scalingFlags(QSize(picture.width, picture.height), size), nullptr, nullptr, nullptr));
        if (!m_scaler)
            return {};
        const int *coefficients = sws_getCoefficients(key.colorspace);
        // Output is full-range RGB whatever the input's range.
        sws_setColorspaceDetails(m_scaler.get(), coefficients, fullRange ? 1 : 0, coefficients, 1, 0, 1 << 16,
                                 1 << 16);
        m_key = key;
    }

    // AV_PIX_FMT_RGB32 is 0xAARRGGBB in native order, Qt's RGB32 layout; swscale writes an
    // opaque alpha for inputs without one. Lines padded to 64 bytes, as swscale likes them.
    const qsizetype bytesPerLine = (qsizetype(size.width()) * 4 + 63) & ~qsizetype(63);
    const size_t bytes = size_t(bytesPerLine) * size_t(size.height());
    void *buffer = m_pool->take(bytes);
    if (!buffer)
        return {};
    auto *lease
        = new Lease { m_pool,
                      [](void *pool, void *b, size_t n) { static_cast<BufferPool *>(pool)->give(b, n); },
                      buffer, bytes };
    QImage image(static_cast<uchar *>(buffer), size.width(), size.height(), bytesPerLine,
                 QImage::Format_RGB32, releaseLease, lease);
    if (image.isNull()) {
        releaseLease(lease);
        return {};
    }
    uint8_t *destination[4] = { static_cast<uint8_t *>(buffer), nullptr, nullptr, nullptr };
    const int destinationStride[4] = { int(bytesPerLine), 0, 0, 0 };
    const int rows = sws_scale(m_scaler.get(), picture.data, picture.linesize, 0, picture.height, destination,
                               destinationStride);
    if (rows <= 0)
        return {};
    return image;
}

} // namespace daze

#include "UI/LiveGrid/VideoSurface.h"

#include "Base/SerialQueue.h"
#include "Media/PlayoutPacer.h"
#include "Streaming/VideoCameraSource.h"
#include "UI/LiveGrid/VideoViewport.h"

#include "Media/Decode/FrameConverter.h"
#include "Media/Decode/FrameTrace.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QRegion>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

namespace daze {

namespace {

// The repaints of the video views, at most one batch a display frame. Each new picture of a view
// would otherwise be a repaint and a flush to the display server of its own: a 4x4 grid at 25
// pictures a second flushed 400 times a second, with two context switches each. A repaint that
// comes after a quiet spell goes at once; one that comes within a frame of the last batch waits
// for the next, together with whatever else comes in between. Main thread.
class RepaintBatch : public QObject
{
public:
    static constexpr std::chrono::milliseconds kFrame { 16 };

    static void request(QWidget *view)
    {
        static QPointer<RepaintBatch> batch;
        if (!batch)
            batch = new RepaintBatch(QCoreApplication::instance());
        batch->add(view);
    }

private:
    explicit RepaintBatch(QObject *parent)
        : QObject(parent)
    {
        m_timer.setSingleShot(true);
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, &RepaintBatch::flush);
        m_sinceLast.start();
    }

    void add(QWidget *view)
    {
        if (!m_pending.contains(view))
            m_pending.append(view);
        if (m_timer.isActive())
            return;
        const qint64 wait = kFrame.count() - m_sinceLast.elapsed();
        if (wait <= 0)
            flush();
        else
            m_timer.start(int(wait));
    }

    void flush()
    {
        const QList<QPointer<QWidget>> pending = std::exchange(m_pending, {});
        for (const QPointer<QWidget> &view : pending) {
            if (view)
                view->update();
        }
        m_sinceLast.restart();
    }

    QTimer m_timer;
    QElapsedTimer m_sinceLast;
    QList<QPointer<QWidget>> m_pending;
};

// The part of a picture to convert, as a picture of its own sharing the pixels. The crop is
// exact (libavutil would otherwise move the left edge up to 63 pixels further left to keep row
// starts aligned, and a deep zoom would convert several times what it shows); it starts on a
// whole chroma sample, so `actual` may begin a pixel before `wanted`.
VideoFrame cropped(const VideoFrame &frame, const QRect &wanted, QRect *actual)
{
    const QRect whole(0, 0, frame.width(), frame.height());
    *actual = whole;
    if (wanted == whole || !whole.contains(wanted) || wanted.isEmpty())
        return frame;
    const AVPixFmtDescriptor *descriptor = av_pix_fmt_desc_get(AVPixelFormat(frame.picture->format));
    if (!descriptor || (descriptor->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM)))
        return frame;
    const int left = wanted.x() & ~((1 << descriptor->log2_chroma_w) - 1);
    const int top = wanted.y() & ~((1 << descriptor->log2_chroma_h) - 1);
    const QRect part(QPoint(left, top), wanted.bottomRight());

    AVFrame *made = av_frame_alloc();
    if (!made)
        return frame;
    if (av_frame_ref(made, frame.picture.get()) < 0) {
        av_frame_free(&made);
        return frame;
    }
    made->crop_left = size_t(part.left());
    made->crop_top = size_t(part.top());
    made->crop_right = size_t(whole.width() - part.left() - part.width());
    made->crop_bottom = size_t(whole.height() - part.top() - part.height());
    if (av_frame_apply_cropping(made, AV_FRAME_CROP_UNALIGNED) < 0) {
        av_frame_free(&made);
        return frame;
    }
    *actual = part;
    return VideoFrame::adopt(made, frame.presentationTime);
}

PictureConversion defaultConversion()
{
    auto converter = std::make_shared<FrameConverter>();
    return [converter](const VideoFrame &picture, QSize size) { return converter->convert(picture, size); };
}

} // namespace

// What the view shares with the sinks it installs and the workers that deliver to it. It
// outlives the view for as long as a source keeps one of its sinks.
struct VideoSurface::Channel
{
    struct Geometry
    {
        QSizeF view;
        qreal devicePixelRatio = 1;
        VideoZoom zoom;
        bool visible = false;
        quint64 revision = 0;
    };

    mutable std::mutex lock; // guards everything but the converter
    VideoSurface *owner = nullptr; // null once the view is gone
    quint64 token = 0; // the source whose frames may reach the view; 0: none
    Geometry geometry;
    // The last frame accepted for display, kept to convert again when the view changes.
    std::optional<VideoFrame> held;
    quint64 heldSerial = 0;
    quint64 nextSerial = 0;
    Shown shown;
    quint64 shownRevision = 0;
    bool repaintPosted = false;
    bool conversionQueued = false;
    // The view's conversion worker; null once the view is gone (the worker dies with the view,
    // the channel may live on in a source's sink).
    SerialQueue *worker = nullptr;

    std::mutex conversionLock; // one conversion at a time; the converter keeps state
    PictureConversion convert;

    bool accepts(quint64 sourceToken) const
    {
        std::lock_guard guard(lock);
        return owner && token == sourceToken && sourceToken != 0;
    }

    // A frame of the source `sourceToken` is due on screen. Any thread but the main one.
    // convertHere: convert on the calling thread (the pacer's for live frames, the decoder's for
    // recorded ones, which so keeps pace with the screen) rather than on the view's worker.
    static void deliver(const std::shared_ptr<Channel> &channel, quint64 sourceToken, const VideoFrame &frame,
                        bool convertHere)
    {
        if (frame.isNull())
            return;
        FrameTrace::mark(FrameTrace::Stage::delivered, frame.presentationTime);
        Geometry geometry;
        quint64 serial = 0;
        {
            std::lock_guard guard(channel->lock);
            if (!channel->owner || channel->token != sourceToken || sourceToken == 0)
                return;
            serial = ++channel->nextSerial;
            channel->held = frame;
            channel->heldSerial = serial;
            geometry = channel->geometry;
        }
        // A hidden view keeps the frame, to convert it when shown, and spends nothing else. A
        // worker that falls behind converts only the newest frame.
        if (!geometry.visible)
            return;
        if (convertHere)
            convertAndPost(channel, sourceToken, frame, serial, geometry);
        else
            reconvert(channel);
    }

    static void convertAndPost(const std::shared_ptr<Channel> &channel, quint64 sourceToken,
                               const VideoFrame &frame, quint64 serial, const Geometry &geometry)
    {
        const QSize picture(frame.width(), frame.height());
        const VideoViewport viewport
            = VideoViewport::plan(geometry.view, geometry.devicePixelRatio, picture, geometry.zoom);
        Shown made;
        made.picture = picture;
        made.serial = serial;
        made.presentationTime = frame.presentationTime;
        if (!viewport.isEmpty()) {
            std::lock_guard conversion(channel->conversionLock);
            const VideoFrame part = cropped(frame, viewport.crop, &made.crop);
            const QSize size = viewport.imageSize(made.crop, geometry.devicePixelRatio);
            // The decoder may have made the image already, at the size asked of it.
            if (made.crop == QRect(QPoint(0, 0), picture) && frame.image.size() == size)
                made.image = frame.image;
            else
                made.image = channel->convert(part, size);
            made.image.setDevicePixelRatio(geometry.devicePixelRatio);
            FrameTrace::mark(FrameTrace::Stage::converted, frame.presentationTime);
        }
        std::lock_guard guard(channel->lock);
        if (!channel->owner || channel->token != sourceToken)
            return;
        // A slower conversion of an older frame (or of an older view) never covers a newer one.
        if (std::tie(serial, geometry.revision) < std::tie(channel->shown.serial, channel->shownRevision))
            return;
        channel->shown = std::move(made);
        channel->shownRevision = geometry.revision;
        if (!channel->repaintPosted) {
            channel->repaintPosted = true;
            // Under the lock the view cannot be half destroyed; once it is gone, Qt discards
            // the call.
            VideoSurface *owner = channel->owner;
            QMetaObject::invokeMethod(
                owner, [owner] { owner->imageReady(); }, Qt::QueuedConnection);
        }
    }

    // Converts the held frame for the view as it is now, on the view's conversion worker. At
    // most one job waits, and it reads the newest frame and geometry when it runs: frames that
    // came while the worker was busy are skipped, never queued.
    static void reconvert(const std::shared_ptr<Channel> &channel)
    {
        std::lock_guard guard(channel->lock);
        if (!channel->held || channel->conversionQueued || !channel->geometry.visible || !channel->worker)
            return;
        channel->conversionQueued = true;
        channel->worker->async([channel] {
            std::optional<VideoFrame> frame;
            quint64 serial = 0;
            quint64 sourceToken = 0;
            Geometry geometry;
            {
                std::lock_guard current(channel->lock);
                channel->conversionQueued = false;
                if (!channel->owner)
                    return;
                frame = channel->held;
                serial = channel->heldSerial;
                sourceToken = channel->token;
                geometry = channel->geometry;
            }
            if (frame && geometry.visible && sourceToken != 0)
                convertAndPost(channel, sourceToken, *frame, serial, geometry);
        });
    }
};

VideoSurface::VideoSurface(QWidget *parent, PictureConversion conversion, Clock &clock)
    : QWidget(parent)
    , m_channel(std::make_shared<Channel>())
    , m_pacer(std::make_shared<PlayoutPacer>(clock, PlayoutPacer::Backlog::newestOnly))
    , m_conversions(std::make_unique<SerialQueue>("daze.convert"))
{
    m_channel->owner = this;
    m_channel->worker = m_conversions.get();
    m_channel->convert = conversion ? std::move(conversion) : defaultConversion();
    // Every pixel is painted (black or picture): Qt need not clear behind it.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
}

VideoSurface::~VideoSurface()
{
    {
        std::lock_guard guard(m_channel->lock);
        m_channel->owner = nullptr;
        m_channel->worker = nullptr;
        m_channel->token = 0;
        m_channel->held.reset();
    }
    // A conversion in progress finishes (its result is dropped); the worker then ends.
    m_conversions.reset();
    // Planned frames are of no use any more; the pacer itself lives on in sinks a source may
    // still hold, until the source drops or replaces them.
    m_pacer->reset();
}

void VideoSurface::attach(VideoCameraSource *source)
{
    if (!source) {
        if (m_generationWatch)
            disconnect(m_generationWatch);
        m_source = nullptr;
        m_hasSource = false;
        m_token = 0;
        {
            std::lock_guard guard(m_channel->lock);
            m_channel->token = 0;
            m_channel->held.reset();
            m_channel->shown = {};
        }
        m_pacer->reset();
        update();
        return;
    }

    const qint64 generation = source->connectionGeneration();
    // A destroyed source counts as another one, even should a new one take its address.
    const bool newSource = !m_hasSource || m_source.isNull() || m_source.data() != source;
    const bool newConnection = !newSource && generation != m_attachedGeneration;

    if (newSource) {
        if (m_generationWatch)
            disconnect(m_generationWatch);
        // Each reconnection is an attach of its own: the pacer starts over.
        m_generationWatch = connect(source, &VideoCameraSource::connectionGenerationChanged, this,
                                    [this, source] { attach(source); });
        m_token = ++m_lastToken;
    }
    m_source = source;
    m_hasSource = true;
    m_attachedGeneration = generation;

    std::optional<VideoFrame> latest = newSource ? source->latestFrame() : std::nullopt;
    {
        std::lock_guard guard(m_channel->lock);
        m_channel->token = m_token;
        if (newSource) {
            // The old source's picture goes at once.
            m_channel->shown = {};
            m_channel->held.reset();
            if (latest && !latest->isNull()) {
                m_channel->held = std::move(*latest);
                m_channel->heldSerial = ++m_channel->nextSerial;
            }
        }
    }
    if (newSource || newConnection)
        m_pacer->reset();

    const bool paced = source->usesPlayoutBuffer();
    auto channel = m_channel;
    auto pacer = m_pacer;
    const quint64 token = m_token;
    source->setFrameSink([channel, pacer, token, paced](const VideoFrame &frame) {
        if (!channel->accepts(token))
            return;
        if (paced) {
            // The delivery holds the channel, not the pacer: the pacer's queue must not keep its
            // own pacer alive.
            // Converted on the pacer's thread at its due time: one hand-over less per picture
            // than a worker of its own. The pacer hands over only the newest of the frames that
            // fell due meanwhile, so a slow conversion skips pictures rather than delaying the
            // later ones.
            const double dueAt = pacer->submit(frame, [channel, token](const VideoFrame &due) {
                Channel::deliver(channel, token, due, true);
            });
            if (FrameTrace::active())
                FrameTrace::mark(FrameTrace::Stage::due, frame.presentationTime,
                                 FrameTrace::wallNow() + dueAt
                                     - PlayoutPacer::seconds(Clock::system().now()));
        } else
            Channel::deliver(channel, token, frame, true);
    });
    ++m_sinkInstalls;

    if (newSource) {
        // The camera's last picture, without waiting for its next frame.
        Channel::reconvert(m_channel);
        update();
    }
}

void VideoSurface::setZoom(const VideoZoom &zoom)
{
    if (zoom == m_zoom)
        return;
    m_zoom = zoom;
    publishGeometry();
    update();
}

VideoSurface::Shown VideoSurface::shown() const
{
    std::lock_guard guard(m_channel->lock);
    return m_channel->shown;
}

PlayoutTiming VideoSurface::pacerTiming() const
{
    return m_pacer->timing();
}

void VideoSurface::publishGeometry()
{
    {
        std::lock_guard guard(m_channel->lock);
        auto &geometry = m_channel->geometry;
        geometry.view = QSizeF(size());
        geometry.devicePixelRatio = m_publishedRatio = devicePixelRatioF();
        geometry.zoom = m_zoom;
        geometry.visible = isVisible() && !size().isEmpty();
        ++geometry.revision;
    }
    // The picture on screen is redrawn scaled at once; a sharp one follows from a worker.
    Channel::reconvert(m_channel);
}

void VideoSurface::imageReady()
{
    {
        std::lock_guard guard(m_channel->lock);
        m_channel->repaintPosted = false;
    }
    RepaintBatch::request(this);
}

void VideoSurface::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    const Shown now = shown();
    if (now.image.isNull()) {
        painter.fillRect(event->rect(), Qt::black);
        return;
    }
    const qreal ratio = devicePixelRatioF();
    if (ratio != m_publishedRatio)
        publishGeometry(); // moved to a screen of another density
    const VideoViewport viewport = VideoViewport::plan(QSizeF(size()), ratio, now.picture, m_zoom);
    QRectF target = viewport.viewRect(now.crop);
    const bool exact = now.image.size() == viewport.imageSize(now.crop, ratio);
    if (exact) {
        // Made for exactly this place: a copy of pixels, on whole device pixels.
        target
            = QRectF(QPointF(std::round(target.x() * ratio) / ratio, std::round(target.y() * ratio) / ratio),
                     QSizeF(now.image.size()) / ratio);
    }
    // Black only where the picture leaves bars: filling the whole view first would write every
    // pixel twice, 25 times a second per tile.
    const QRect covered(QPoint(int(std::ceil(target.left())), int(std::ceil(target.top()))),
                        QPoint(int(std::floor(target.right())) - 1, int(std::floor(target.bottom())) - 1));
    for (const QRect &bar : QRegion(event->rect()) - covered)
        painter.fillRect(bar, Qt::black);
    if (exact) {
        painter.drawImage(target.topLeft(), now.image);
    } else {
        // Made for an earlier size or zoom; a sharp one is on its way.
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, now.image);
    }
    if (now.serial != m_paintedSerial) {
        FrameTrace::mark(FrameTrace::Stage::painted, now.presentationTime);
        m_paintedSerial = now.serial;
        ++m_paintedFrames;
        Q_EMIT framePainted();
    }
}

void VideoSurface::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    publishGeometry();
}

void VideoSurface::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    publishGeometry();
    // Shown again: another view may have taken the source's sink meanwhile.
    if (m_source)
        attach(m_source);
}

void VideoSurface::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    publishGeometry();
}

} // namespace daze

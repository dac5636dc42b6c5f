#pragma once

#include "Base/Clock.h"
#include "Media/Decode/VideoFrame.h"
#include "Media/PlayoutPacer.h"
#include "Streaming/VideoCameraSource.h"
#include "UI/LiveGrid/VideoZoom.h"

#include <QImage>
#include <QPointer>
#include <QSize>
#include <QWidget>

#include <functional>
#include <memory>

namespace daze {

class SerialQueue;

// Makes the display image of a picture at a size: called on worker threads, one call at a
// time per view, so a converter may keep state (a scaler) between calls.
using PictureConversion = std::function<QImage(const VideoFrame &picture, QSize size)>;

// The video of one tile: shows the frames of one source, aspect-fitted on black and zoomed as
// its ZoomableVideo says.
//
// Frames never wait on the main thread. The source calls the installed sink on its decoding
// thread; live frames (usesPlayoutBuffer) go through the view's playout pacer and are delivered
// on its thread at their planned time, recorded frames are delivered at once on the calling
// thread. The part of the picture the view shows is converted where the frame is delivered, at
// the size it covers on screen, into an image from the view's small buffer pool, and the image
// goes into a one-slot mailbox; one queued call then asks the view to repaint, however many
// frames came meanwhile, and painting copies the newest image as it is. A frame the pacer's
// thread or the screen cannot keep up with is replaced, never queued: the pacer hands over only
// the newest of the frames that fell due while a conversion ran. The view's own worker converts
// the held frame again when the view's size or zoom changes.
//
// attach() follows the source the tile should show; the tile calls it whenever it is drawn
// afresh, and the view calls it itself on each new connection generation and whenever it is
// shown again:
// - another source: the old picture goes, the pacer starts over and the new source's latest
//   frame is shown at once;
// - the same source at a new connection generation: the pacer starts over, the last picture
//   stays until new frames come;
// - nothing changed: only the sink is installed again (another view may have taken the source
//   meanwhile, as the focused tile does).
// Frames of a source the view no longer shows are dropped, both when they arrive and when the
// pacer hands them over.
class VideoSurface : public QWidget
{
    Q_OBJECT

public:
    // conversion: the image maker; empty for libswscale's.
    explicit VideoSurface(QWidget *parent = nullptr, PictureConversion conversion = {},
                          Clock &clock = Clock::system());
    ~VideoSurface() override;

    // Shows this source (null: nothing). Main thread.
    void attach(VideoCameraSource *source);
    VideoCameraSource *source() const { return m_source; }

    void setZoom(const VideoZoom &zoom);
    const VideoZoom &zoom() const { return m_zoom; }

    // What the view shows now: the image in the mailbox, the part of the picture it covers
    // (picture pixels) and the picture's size. Null image when nothing is shown.
    struct Shown
    {
        QImage image;
        QRect crop;
        QSize picture;
        quint64 serial = 0; // the frame's number in the order this view accepted frames
        double presentationTime = 0; // the frame's, on its stream's timeline
    };
    Shown shown() const;
    // Frames painted since the view was made (each image counted once, however often it was
    // redrawn).
    quint64 paintedFrames() const { return m_paintedFrames; }
    // Times a source's sink was installed (diagnostics and tests).
    quint64 sinkInstalls() const { return m_sinkInstalls; }
    // The live pacer's timing state (diagnostics and tests).
    PlayoutTiming pacerTiming() const;
    // Pictures the live pacer skipped because a later one fell due with them, ever.
    std::int64_t pacerSkips() const { return m_pacer->superseded(); }

Q_SIGNALS:
    // A new image reached the screen.
    void framePainted();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    struct Channel;

    void publishGeometry();
    void imageReady();

    std::shared_ptr<Channel> m_channel;
    std::shared_ptr<PlayoutPacer> m_pacer;
    // Makes the display images, off the pacer's and the decoder's threads.
    std::unique_ptr<SerialQueue> m_conversions;

    QPointer<VideoCameraSource> m_source;
    bool m_hasSource = false; // a source was attached (it may since have been destroyed)
    qint64 m_attachedGeneration = 0;
    quint64 m_token = 0; // the attached source's identity as the channel knows it
    quint64 m_lastToken = 0;
    QMetaObject::Connection m_generationWatch;

    VideoZoom m_zoom;
    qreal m_publishedRatio = 1;
    quint64 m_paintedSerial = 0;
    quint64 m_paintedFrames = 0;
    quint64 m_sinkInstalls = 0;
};

} // namespace daze

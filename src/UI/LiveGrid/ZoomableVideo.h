#pragma once

#include "UI/LiveGrid/VideoSurface.h"
#include "UI/LiveGrid/VideoZoom.h"

#include <QPointF>
#include <QVariant>
#include <QWidget>

#include <optional>

class QGestureEvent;
class QNativeGestureEvent;
class QWheelEvent;

namespace daze {

// A video view the user can enlarge from 1× to 32× by pinching or turning the scroll wheel,
// always about the point under the fingers or the pointer, the enlarged picture still covering
// the whole view. It returns to 1× when its reset key changes: the live tile keys it to the
// camera, so another camera in the slot starts unzoomed.
//
// Wheel events are watched application-wide (as a scroll-wheel monitor) and taken when they
// fall inside this view in its window, whatever widget lies on top there (the tile's overlay);
// clicks and drags are left alone and reach the widgets beneath.
class ZoomableVideo : public QWidget
{
    Q_OBJECT

public:
    explicit ZoomableVideo(QWidget *parent = nullptr, PictureConversion conversion = {},
                           Clock &clock = Clock::system());
    ~ZoomableVideo() override;

    VideoSurface *surface() const { return m_surface; }

    const VideoZoom &zoom() const { return m_zoom; }
    void setZoom(const VideoZoom &zoom);

    // A change of key returns to 1×; the pinch in progress, if any, keeps its start.
    void setResetKey(const QVariant &key);
    const QVariant &resetKey() const { return m_resetKey; }

    // Zooms by `factor` about a point of this view (from its top-left corner).
    void zoomAbout(double factor, QPointF point);
    // A pinch in progress: its total magnification since it began, and where it began (view
    // coordinates). Scale and anchor stay relative to the zoom and place at its start.
    void pinchChanged(double totalMagnification, QPointF startLocation);
    void pinchEnded();

Q_SIGNALS:
    void zoomChanged(const daze::VideoZoom &zoom);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool event(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    // Whether a point of the window (global coordinates) is over this view as shown now.
    bool covers(QWidget *receiver, QPointF globalPosition) const;
    bool handleWheel(QWidget *receiver, QWheelEvent *wheel);
    bool handleNativeGesture(QWidget *receiver, QNativeGestureEvent *gesture);
    void handleGesture(QGestureEvent *event);

    VideoSurface *m_surface;
    VideoZoom m_zoom;
    QVariant m_resetKey;
    std::optional<VideoZoom> m_gestureStart;
    // The trackpad pinch: native gestures come as steps, the total is their product.
    double m_nativeMagnification = 1;
    QPointF m_nativeStart;
};

} // namespace daze

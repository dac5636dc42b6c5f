/*
 * Lets the user zoom a video surface that fills this widget, from three sources: wheel events and
 * native trackpad gestures caught by an application-wide event filter, and Qt pinch gestures
 * delivered to the widget itself. Every source ends in setZoom, which passes the zoom to the
 * surface and signals it only when it differs. A pinch stores the zoom it started from in
 * m_gestureStart; each step applies the pinch's total magnification to that stored zoom, and
 * pinchEnded clears it.
 */
#include "UI/LiveGrid/ZoomableVideo.h"

#include <QApplication>
#include <QGestureEvent>
#include <QNativeGestureEvent>
#include <QPinchGesture>
#include <QWheelEvent>

namespace daze {

ZoomableVideo::ZoomableVideo(QWidget *parent, PictureConversion conversion, Clock &clock)
    : QWidget(parent)
    , m_surface(new VideoSurface(this, std::move(conversion), clock))
{
    // The filter sees wheel events sent to any widget, including overlays above this view; the
    // destructor must remove it again.
    qApp->installEventFilter(this);
    grabGesture(Qt::PinchGesture);
}

ZoomableVideo::~ZoomableVideo()
{
    qApp->removeEventFilter(this);
}

void ZoomableVideo::setZoom(const VideoZoom &zoom)
{
    // Without this check, repeated equal values would each emit zoomChanged.
    if (zoom == m_zoom)
        return;
    m_zoom = zoom;
    m_surface->setZoom(zoom);
    Q_EMIT zoomChanged(m_zoom);
}

void ZoomableVideo::setResetKey(const QVariant &key)
{
    if (key == m_resetKey)
        return;
    m_resetKey = key;
    // Going through setZoom also updates the surface and listeners; m_gestureStart is left as it
    // is.
    setZoom(VideoZoom {});
}

void ZoomableVideo::zoomAbout(double factor, QPointF point)
{
    setZoom(m_zoom.zoomedAbout(factor, point, QSizeF(size())));
}

void ZoomableVideo::pinchChanged(double totalMagnification, QPointF startLocation)
{
    // Only the first step records the start. Later steps recompute from it, so totals of 1.5 and
    // then 2 give twice the start scale, not three times.
    if (!m_gestureStart)
        m_gestureStart = m_zoom;
    setZoom(m_gestureStart->zoomedAbout(totalMagnification, startLocation, QSizeF(size())));
}

void ZoomableVideo::pinchEnded()
{
    m_gestureStart.reset();
}

bool ZoomableVideo::covers(QWidget *receiver, QPointF globalPosition) const
{
    // A receiver in another window never counts, even at the same global position.
    if (!isVisible() || width() <= 0 || !receiver || receiver->window() != window())
        return false;
    return rect().contains(mapFromGlobal(globalPosition).toPoint());
}

bool ZoomableVideo::eventFilter(QObject *watched, QEvent *event)
{
    // Only events on their way to a widget: the window sees them first, and the one event
    // must zoom once.
    if (!watched->isWidgetType())
        return false;
    switch (event->type()) {
    case QEvent::Wheel:
        return handleWheel(static_cast<QWidget *>(watched), static_cast<QWheelEvent *>(event));
    case QEvent::NativeGesture:
        return handleNativeGesture(static_cast<QWidget *>(watched),
                                   static_cast<QNativeGestureEvent *>(event));
    default:
        return false;
    }
}

bool ZoomableVideo::handleWheel(QWidget *receiver, QWheelEvent *wheel)
{
    // Returning false lets a wheel event outside the view reach its receiver untouched.
    if (!covers(receiver, wheel->globalPosition()))
        return false;
    // A scroll without vertical movement is still ours: it goes nowhere else.
    if (const auto factor
        = VideoZoom::wheelFactor(wheel->pixelDelta(), wheel->angleDelta(), wheel->inverted()))
        zoomAbout(*factor, mapFromGlobal(wheel->globalPosition()));
    // Returning true stops the event, so widgets beneath the pointer never scroll.
    wheel->accept();
    return true;
}

bool ZoomableVideo::handleNativeGesture(QWidget *receiver, QNativeGestureEvent *gesture)
{
    switch (gesture->gestureType()) {
    case Qt::BeginNativeGesture:
        // The pinch's place is known from its first step; nothing else to claim yet.
        m_nativeMagnification = 1;
        return false;
    case Qt::ZoomNativeGesture:
        // Whether the pinch belongs to this view is decided at its first zoom step. Once
        // m_gestureStart is set, later steps are taken wherever the pointer has moved.
        if (!m_gestureStart) {
            if (!covers(receiver, gesture->globalPosition()))
                return false;
            m_nativeMagnification = 1;
            m_nativeStart = mapFromGlobal(gesture->globalPosition());
        }
        // Each step is the change of magnification since the previous one.
        m_nativeMagnification *= 1 + gesture->value();
        pinchChanged(m_nativeMagnification, m_nativeStart);
        gesture->accept();
        return true;
    case Qt::EndNativeGesture:
        // Ends only a pinch this view claimed; other views' ends pass through.
        if (!m_gestureStart)
            return false;
        pinchEnded();
        return true;
    default:
        return false;
    }
}

bool ZoomableVideo::event(QEvent *event)
{
    // Every gesture event is taken here, whether or not it holds a pinch.
    if (event->type() == QEvent::Gesture) {
        handleGesture(static_cast<QGestureEvent *>(event));
        return true;
    }
    return QWidget::event(event);
}

void ZoomableVideo::handleGesture(QGestureEvent *event)
{
    // Touch screens: Qt's pinch recogniser reports the total scale itself.
    auto *pinch = static_cast<QPinchGesture *>(event->gesture(Qt::PinchGesture));
    if (!pinch)
        return;
    switch (pinch->state()) {
    case Qt::GestureStarted:
    case Qt::GestureUpdated:
        pinchChanged(pinch->totalScaleFactor(), mapFromGlobal(pinch->startCenterPoint()));
        break;
    case Qt::GestureFinished:
    case Qt::GestureCanceled:
        pinchEnded();
        break;
    default:
        break;
    }
    // Accepting the pinch keeps it from propagating to parent widgets.
    event->accept(pinch);
}

void ZoomableVideo::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Keeps the surface covering the whole widget after each resize.
    m_surface->setGeometry(rect());
}

} // namespace daze

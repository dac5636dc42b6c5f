#pragma once

#include "UI/LiveGrid/VideoZoom.h"

#include <QRect>
#include <QRectF>
#include <QSize>
#include <QSizeF>

namespace daze {

// Where a picture lands in a video view and which part of it has to be converted for display.
//
// The picture is fitted into the view keeping its aspect ratio (bars where the shapes differ),
// on whole device pixels so that an unzoomed picture is drawn without any scaling; the view's
// content is then zoomed as VideoZoom says. Only the visible part of the picture is converted,
// at the size it covers on screen: a 32× zoom converts a small crop to the view's size instead
// of the whole picture to 32 times it, and painting stays a plain copy of pixels.
struct VideoViewport
{
    QSize picture; // the picture's own size in pixels
    QRectF pictureRect; // the whole picture in view coordinates (logical pixels)
    QRect crop; // the visible part of the picture, in picture pixels, rounded outwards

    // Plans the view of a picture; an empty crop when nothing of it can be seen.
    static VideoViewport plan(QSizeF view, qreal devicePixelRatio, QSize picture, const VideoZoom &zoom);

    bool isEmpty() const { return crop.isEmpty(); }
    // Where a part of the picture (picture pixels) lands in the view.
    QRectF viewRect(const QRect &part) const;
    // The device-pixel size at which a part of the picture is converted: the size it covers,
    // less its last column when that leaves an odd width. libswscale converts to an odd width on
    // its slow path (full-resolution chroma in plain C: three to four times the time, the
    // 395-pixel tiles of a 4x4 grid in a 1600-pixel window), so such a picture is shown one
    // device pixel narrower, with a black column beside it.
    QSize imageSize(const QRect &part, qreal devicePixelRatio) const;
};

} // namespace daze

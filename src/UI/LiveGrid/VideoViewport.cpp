/*
 * Works out where a picture lands in a zoomed view and which picture pixels must be converted to
 * show it. plan fits the picture on whole device pixels, applies the zoom's scale and offset,
 * clips the result to the view and rounds the visible part outwards to a crop in picture pixels.
 * viewRect and imageSize read only the picture and pictureRect that plan stored, so they give
 * sensible answers only for a viewport that plan built.
 */
#include "UI/LiveGrid/VideoViewport.h"

#include <algorithm>
#include <cmath>

namespace daze {

VideoViewport VideoViewport::plan(QSizeF view, qreal devicePixelRatio, QSize picture, const VideoZoom &zoom)
{
    VideoViewport result;
    result.picture = picture;
    // Returning here leaves pictureRect and crop empty, so isEmpty() is true; it also keeps the
    // divisions below away from zero.
    if (picture.isEmpty() || view.isEmpty() || devicePixelRatio <= 0)
        return result;

    // Fit on whole device pixels, centred.
    const double viewW = view.width() * devicePixelRatio;
    const double viewH = view.height() * devicePixelRatio;
    // Example: an 800×450 view at ratio 2 is 1600×900 device pixels; a 1440×1080 picture gives fit
    // 0.8333, fitW 1200, fitH 900, fitX 200, so fitted is (100, 0, 600, 450).
    const double fit = std::min(viewW / picture.width(), viewH / picture.height());
    // The floor of one pixel keeps a tiny view from giving a zero-sized picture.
    const double fitW = std::max(1.0, std::round(picture.width() * fit));
    const double fitH = std::max(1.0, std::round(picture.height() * fit));
    const double fitX = std::floor((viewW - fitW) / 2);
    const double fitY = std::floor((viewH - fitH) / 2);
    const QRectF fitted(fitX / devicePixelRatio, fitY / devicePixelRatio, fitW / devicePixelRatio,
                        fitH / devicePixelRatio);

    // The whole content is scaled about the view's top-left corner, then moved.
    const double s = zoom.scale;
    // The offset is a fraction of the view, so it is multiplied by the view's size; with scale 2
    // and offset −0.5, the fitted x of 100 becomes 200 − 400 = −200.
    result.pictureRect
        = QRectF(fitted.x() * s + view.width() * zoom.offset.x(),
                 fitted.y() * s + view.height() * zoom.offset.y(), fitted.width() * s, fitted.height() * s);

    const QRectF visible = result.pictureRect.intersected(QRectF(QPointF(0, 0), view));
    if (visible.isEmpty())
        return result;
    const double perPixelX = result.pictureRect.width() / picture.width();
    const double perPixelY = result.pictureRect.height() / picture.height();
    // A hair of tolerance keeps floating-point noise from adding a whole pixel row.
    constexpr double kSlack = 1e-6;
    // Left and top use floor and right and bottom use ceil, so a picture pixel that is only partly
    // visible is still converted; with the numbers above, (0 − (−200)) / 0.8333 gives column 240.
    const int left
        = std::clamp(int(std::floor((visible.left() - result.pictureRect.left()) / perPixelX + kSlack)), 0,
                     picture.width());
    const int top
        = std::clamp(int(std::floor((visible.top() - result.pictureRect.top()) / perPixelY + kSlack)), 0,
                     picture.height());
    const int right
        = std::clamp(int(std::ceil((visible.right() - result.pictureRect.left()) / perPixelX - kSlack)), 0,
                     picture.width());
    const int bottom
        = std::clamp(int(std::ceil((visible.bottom() - result.pictureRect.top()) / perPixelY - kSlack)), 0,
                     picture.height());
    // The corner form of QRect is inclusive, hence the − 1 on right and bottom.
    result.crop = QRect(QPoint(left, top), QPoint(right - 1, bottom - 1));
    return result;
}

QRectF VideoViewport::viewRect(const QRect &part) const
{
    if (picture.isEmpty())
        return {};
    const double perPixelX = pictureRect.width() / picture.width();
    const double perPixelY = pictureRect.height() / picture.height();
    return QRectF(pictureRect.left() + part.x() * perPixelX, pictureRect.top() + part.y() * perPixelY,
                  part.width() * perPixelX, part.height() * perPixelY);
}

QSize VideoViewport::imageSize(const QRect &part, qreal devicePixelRatio) const
{
    const QRectF rect = viewRect(part);
    // Example: a 395.4-device-pixel part rounds to 395 and is trimmed to 394; a width of 1 is
    // kept.
    int width = std::max(1, int(std::lround(rect.width() * devicePixelRatio)));
    if (width > 1 && width % 2 != 0)
        --width;
    return QSize(width, std::max(1, int(std::lround(rect.height() * devicePixelRatio))));
}

} // namespace daze

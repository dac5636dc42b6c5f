#pragma once

#include <QPainter>
#include <QPixmap>
#include <QSize>

#include <cmath>

namespace daze {

// A widget's drawing kept as a picture. The tile's overlay lies over live video and Qt repaints
// it with every frame beneath it, up to 25 times a second per tile; copying a kept picture
// costs far less than laying out text, rendering symbols and rasterising curves each time.
// The owner calls invalidate() whenever what it draws changes; a new size or screen density
// makes a new picture by itself.
class CachedPicture
{
public:
    void invalidate() { m_pixmap = QPixmap(); }

    // The picture for a widget of `size` (logical pixels) on a screen of `ratio`, made by
    // `draw` (on a painter over a transparent picture of that logical size) when missing.
    template<typename Draw>
    const QPixmap &get(QSize size, qreal ratio, Draw &&draw)
    {
        if (m_pixmap.isNull() || m_size != size || m_ratio != ratio) {
            m_size = size;
            m_ratio = ratio;
            m_pixmap
                = QPixmap(QSize(int(std::ceil(size.width() * ratio)), int(std::ceil(size.height() * ratio))));
            m_pixmap.setDevicePixelRatio(ratio);
            m_pixmap.fill(Qt::transparent);
            QPainter painter(&m_pixmap);
            draw(painter);
        }
        return m_pixmap;
    }

private:
    QPixmap m_pixmap;
    QSize m_size;
    qreal m_ratio = 0;
};

} // namespace daze

#pragma once

#include "Streaming/SourceStatus.h"

#include <QColor>
#include <QFont>
#include <QString>

class QWidget;

namespace daze {

// The colours and type of the live tiles, in one place: the system colours the tile names (red,
// green, accent…) mapped to fixed shades that read well on video, and the caption sizes.
class TileStyle
{
public:
    TileStyle() = delete;

    static QColor red() { return QColor(0xff, 0x3b, 0x30); }
    static QColor orange() { return QColor(0xff, 0x95, 0x00); }
    static QColor yellow() { return QColor(0xff, 0xcc, 0x00); }
    static QColor green() { return QColor(0x34, 0xc7, 0x59); }
    static QColor grey() { return QColor(0x8e, 0x8e, 0x93); }
    // The accent colour: the palette's highlight.
    static QColor accent(const QWidget *widget);
    // `colour` at an opacity from 0 to 1.
    static QColor withOpacity(QColor colour, double opacity);
    // The fill of the overlay's capsules: black at 55 %.
    static QColor capsuleFill() { return withOpacity(Qt::black, 0.55); }

    static QColor badgeColour(SourceStatus::BadgeColour colour);

    // The widget's font (the application's without one) scaled by `factor`, never below 7 points.
    static QFont scaled(const QWidget *widget, double factor, QFont::Weight weight);
    // The small type of the overlay, after the application font.
    static QFont caption(const QWidget *widget, QFont::Weight weight = QFont::Normal);
    static QFont caption2(const QWidget *widget, QFont::Weight weight = QFont::Normal);
    static QFont title2(const QWidget *widget);

    // A tooltip that shows `text` as it stands (tooltips take markup-looking text as markup).
    // Empty text: no tooltip.
    static QString plainToolTip(const QString &text);
};

} // namespace daze

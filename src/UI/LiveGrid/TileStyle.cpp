/*
 * Resolves the live tiles' colours and fonts from a widget's palette and font, or from the
 * application's when no widget is given, and maps source badge states to the fixed shades.
 */
#include "UI/LiveGrid/TileStyle.h"

#include <QApplication>
#include <QTextDocument>
#include <QWidget>

namespace daze {

QColor TileStyle::accent(const QWidget *widget)
{
    return (widget ? widget->palette() : QApplication::palette()).color(QPalette::Highlight);
}

QColor TileStyle::withOpacity(QColor colour, double opacity)
{
    // The colour arrives by value, so only this copy takes the new alpha.
    colour.setAlphaF(float(opacity));
    return colour;
}

QColor TileStyle::badgeColour(SourceStatus::BadgeColour colour)
{
    switch (colour) {
    case SourceStatus::BadgeColour::red:
        return red();
    case SourceStatus::BadgeColour::grey:
        return grey();
    case SourceStatus::BadgeColour::yellow:
        return yellow();
    case SourceStatus::BadgeColour::green:
        return green();
    case SourceStatus::BadgeColour::orange:
        return orange();
    }
    // Reached only for a value outside the listed enumerators; grey is the fallback.
    return grey();
}

QFont TileStyle::scaled(const QWidget *widget, double factor, QFont::Weight weight)
{
    QFont font = widget ? widget->font() : QApplication::font();
    // The floor holds for small fonts: an 8-point font at 0.85 gives 6.8, which becomes 7.
    font.setPointSizeF(std::max(7.0, font.pointSizeF() * factor));
    font.setWeight(weight);
    return font;
}

QFont TileStyle::caption(const QWidget *widget, QFont::Weight weight)
{
    return scaled(widget, 0.9, weight);
}

QFont TileStyle::caption2(const QWidget *widget, QFont::Weight weight)
{
    return scaled(widget, 0.85, weight);
}

QFont TileStyle::title2(const QWidget *widget)
{
    return scaled(widget, 1.6, QFont::Normal);
}

QString TileStyle::plainToolTip(const QString &text)
{
    if (text.isEmpty())
        return {};
    return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

} // namespace daze

/*
 * Supplies the fonts and colours of the settings sheets: headline and caption fonts scaled through
 * TileStyle, a grey derived from the current palette, a fixed error red, and a factory for wrapped
 * plain-text caption labels that combines the caption font with a chosen colour.
 */
#include "UI/Settings/SettingsStyle.h"

#include "UI/LiveGrid/TileStyle.h"

#include <QApplication>
#include <QLabel>
#include <QPalette>
#include <QWidget>

#include <algorithm>

namespace daze::SettingsStyle {

QFont headline(const QWidget *widget)
{
    return TileStyle::scaled(widget, 1.0, QFont::DemiBold);
}

QFont caption(const QWidget *widget)
{
    return TileStyle::scaled(widget, 0.88, QFont::Normal);
}

QColor secondary(const QWidget *widget)
{
    // With no widget, the application palette is used instead.
    const QPalette palette = widget ? widget->palette() : QApplication::palette();
    // Half way from the text colour to the background: grey on light and dark themes alike.
    const QColor text = palette.color(QPalette::WindowText);
    const QColor back = palette.color(QPalette::Window);
    // Integer halves per channel, e.g. black text (0,0,0) on white (255,255,255) gives
    // (127,127,127).
    return QColor((text.red() + back.red()) / 2, (text.green() + back.green()) / 2,
                  (text.blue() + back.blue()) / 2);
}

QColor error()
{
    return QColor(0xd7, 0x26, 0x1e);
}

QLabel *captionLabel(const QString &text, const QColor &colour, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    // Plain text, so error messages are never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(caption(parent));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
    return label;
}

} // namespace daze::SettingsStyle

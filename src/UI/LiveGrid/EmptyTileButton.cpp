/*
 * Draws the empty tile's add button by hand. The constructor fixes the font, icon and icon size,
 * and placement() stacks symbol and text as one centred column. sizeHint() and paintEvent() both
 * work from those same measures, so the hinted size and the drawing always agree.
 */
#include "UI/LiveGrid/EmptyTileButton.h"

#include "UI/LiveGrid/TileStyle.h"
#include "UI/Widgets/Icons.h"

#include <QPainter>

#include <algorithm>

namespace daze {

namespace {

QColor pale()
{
    return TileStyle::withOpacity(Qt::white, 0.6);
}

} // namespace

EmptyTileButton::EmptyTileButton(QWidget *parent)
    : QToolButton(parent)
{
    setAutoRaise(true);
    setFocusPolicy(Qt::NoFocus);
    setText(QStringLiteral("Add Camera"));
    setFont(TileStyle::caption(this));
    // The symbol is square and as tall as one line of the larger title font, while the text below
    // it uses the caption font.
    const int symbol = QFontMetrics(TileStyle::title2(this)).height();
    setIcon(Icons::icon(u"plus.circle", pale()));
    setIconSize(QSize(symbol, symbol));
}

EmptyTileButton::Placement EmptyTileButton::placement() const
{
    const QFontMetrics metrics(font());
    const QSize symbol = iconSize();
    const QSize text(metrics.horizontalAdvance(this->text()), metrics.height());
    const int height = symbol.height() + kSpacing + text.height();
    // Example: a 200-high button with a 24-point symbol and 16-point text has a 46-point block, so
    // top is (200 − 46) / 2 = 77. Integer division drops any odd remainder, and top goes negative
    // when the button is shorter than the block.
    const int top = (this->height() - height) / 2;
    Placement placement;
    placement.symbol = QRect(QPoint((width() - symbol.width()) / 2, top), symbol);
    placement.text = QRect(QPoint((width() - text.width()) / 2, top + symbol.height() + kSpacing), text);
    return placement;
}

QSize EmptyTileButton::sizeHint() const
{
    const QFontMetrics metrics(font());
    return QSize(std::max(iconSize().width(), metrics.horizontalAdvance(text())),
                 iconSize().height() + kSpacing + metrics.height());
}

QSize EmptyTileButton::minimumSizeHint() const
{
    // The minimum equals the hint, so a layout that honours minimum size hints never cuts the
    // symbol or the text.
    return sizeHint();
}

void EmptyTileButton::paintEvent(QPaintEvent *)
{
    // A plain button: no bezel, no hover or pressed look, only the symbol and the text.
    QPainter painter(this);
    const Placement where = placement();
    // The pixmap is requested at the widget's device pixel ratio, so the symbol stays sharp on
    // high-density screens.
    painter.drawPixmap(where.symbol, icon().pixmap(where.symbol.size(), devicePixelRatioF()));
    painter.setPen(pale());
    painter.setFont(font());
    painter.drawText(where.text, Qt::AlignCenter | Qt::TextSingleLine, text());
}

} // namespace daze

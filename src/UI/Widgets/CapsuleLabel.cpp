/*
 * Paints a pill that holds, left to right, an optional coloured dot, a row of white symbols and
 * white text elided on the right, all cached in one picture. Every setter goes through changed,
 * which drops the picture, asks for a new layout when the content's width may change, and
 * repaints. sizeHint adds up the items' widths with m_spacing between them. shownText and draw
 * walk the same left-to-right offsets, so the text gets whatever width is left.
 */
#include "UI/Widgets/CapsuleLabel.h"

#include "UI/LiveGrid/TileStyle.h"
#include "UI/Widgets/Icons.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace daze {

namespace {
constexpr int kPadX = 6;
constexpr int kPadY = 2;
constexpr int kDot = 7;
} // namespace

CapsuleLabel::CapsuleLabel(QWidget *parent)
    : QWidget(parent)
    , m_font(TileStyle::caption(this))
    , m_fill(TileStyle::capsuleFill())
{
    // The widget's background stays translucent, so the parent shows through outside the rounded
    // ends.
    setAttribute(Qt::WA_TranslucentBackground);
    // The height is fixed at the hint, while the width may shrink down to minimumSizeHint.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void CapsuleLabel::changed(bool sizeChanges)
{
    m_picture.invalidate();
    if (sizeChanges)
        updateGeometry();
    update();
}

void CapsuleLabel::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    changed(true);
}

void CapsuleLabel::setTextFont(const QFont &font)
{
    // Unlike the other setters, this one and setSpacing do not compare values; they always redraw
    // and relayout.
    m_font = font;
    changed(true);
}

void CapsuleLabel::setFill(const QColor &fill)
{
    if (fill == m_fill)
        return;
    m_fill = fill;
    // A new fill changes only colours, so no new layout is needed.
    changed(false);
}

void CapsuleLabel::setDot(std::optional<QColor> colour)
{
    if (colour == m_dot)
        return;
    // A new dot colour keeps the width, but adding or removing the dot changes it.
    const bool sizeChanges = colour.has_value() != m_dot.has_value();
    m_dot = colour;
    changed(sizeChanges);
}

void CapsuleLabel::setSymbols(const QStringList &symbols)
{
    if (symbols == m_symbols)
        return;
    m_symbols = symbols;
    changed(true);
}

void CapsuleLabel::setSpacing(int spacing)
{
    m_spacing = spacing;
    changed(true);
}

int CapsuleLabel::textWidth() const
{
    // Rounded up: the whole-pixel advance can be a fraction short of the text's real width, and
    // the text would then be elided in a capsule of exactly its own size.
    return int(std::ceil(QFontMetricsF(m_font).horizontalAdvance(m_text)));
}

QString CapsuleLabel::shownText() const
{
    // For example, with a dot, two symbols of 12 and a spacing of 4, x = 6 + 7 + 4 + 2 × 16 = 49,
    // so a width of 120 leaves 120 - 6 - 49 = 65 for the text.
    int x = kPadX;
    if (m_dot)
        x += kDot + m_spacing;
    x += int(m_symbols.size()) * (symbolSize() + m_spacing);
    return QFontMetrics(m_font).elidedText(m_text, Qt::ElideRight, std::max(0, width() - kPadX - x));
}

int CapsuleLabel::symbolSize() const
{
    // Each symbol is two pixels shorter than the font's line.
    return QFontMetrics(m_font).height() - 2;
}

QSize CapsuleLabel::sizeHint() const
{
    const QFontMetrics metrics(m_font);
    int width = 0;
    int items = 0;
    if (m_dot) {
        width += kDot;
        ++items;
    }
    for (int i = 0; i < m_symbols.size(); ++i) {
        width += symbolSize();
        ++items;
    }
    if (!m_text.isEmpty()) {
        width += textWidth();
        ++items;
    }
    // Spacing goes only between items; for example, a dot, a symbol of 12 and text 40 wide with a
    // spacing of 4 give 7 + 12 + 40 + 8 = 67, plus 12 of padding, for a width of 79.
    width += std::max(0, items - 1) * m_spacing;
    return QSize(width + 2 * kPadX, metrics.height() + 2 * kPadY);
}

QSize CapsuleLabel::minimumSizeHint() const
{
    const QFontMetrics metrics(m_font);
    // The name may shrink to an ellipsis; the rest keeps its size.
    return QSize(2 * kPadX + metrics.horizontalAdvance(QStringLiteral("…")), metrics.height() + 2 * kPadY);
}

void CapsuleLabel::paintEvent(QPaintEvent *)
{
    // The picture is redrawn by draw only when changed has invalidated it.
    QPainter(this).drawPixmap(0, 0,
                              m_picture.get(size(), devicePixelRatioF(), [this](QPainter &p) { draw(p); }));
}

void CapsuleLabel::draw(QPainter &painter) const
{
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = rect();
    QPainterPath capsule;
    capsule.addRoundedRect(bounds, bounds.height() / 2, bounds.height() / 2);
    painter.fillPath(capsule, m_fill);

    int x = kPadX;
    const int centreY = height() / 2;
    if (m_dot) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(*m_dot);
        // The dot is centred vertically at the left padding.
        painter.drawEllipse(QRectF(x, centreY - kDot / 2.0, kDot, kDot));
        x += kDot + m_spacing;
    }
    const int symbol = symbolSize();
    for (const QString &name : m_symbols) {
        // The symbols are always white, whatever the fill.
        painter.drawPixmap(x, centreY - symbol / 2,
                           Icons::pixmap(name, QSize(symbol, symbol), Qt::white, devicePixelRatioF()));
        x += symbol + m_spacing;
    }
    if (!m_text.isEmpty()) {
        painter.setFont(m_font);
        painter.setPen(Qt::white);
        // This is the same width that shownText elides to, so the elided text fits the rectangle;
        // max guards against a negative width when the capsule is squeezed.
        const int available = width() - kPadX - x;
        painter.drawText(QRect(x, 0, std::max(0, available), height()),
                         Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, shownText());
    }
}

} // namespace daze

/*
 * Paints a pill-shaped button with one symbol centred on its fill, which is lightened while the
 * button is pressed. The drawing is cached in one picture that is reused until a setter or a
 * change in the pressed state invalidates it.
 */
#include "UI/Widgets/CapsuleButton.h"

#include "UI/LiveGrid/TileStyle.h"
#include "UI/Widgets/Icons.h"

#include <QPainter>
#include <QPainterPath>

namespace daze {

namespace {
// The symbol is 14 points square, with 5 points of padding at the sides and 2 above and below.
constexpr int kSymbol = 14;
constexpr int kPadX = 5;
constexpr int kPadY = 2;
} // namespace

CapsuleButton::CapsuleButton(QWidget *parent)
    : QAbstractButton(parent)
    , m_fill(TileStyle::capsuleFill())
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    // A fixed size policy keeps the button at its hint, 24 × 18.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void CapsuleButton::setSymbol(const QString &symbol)
{
    if (symbol == m_symbol)
        return;
    m_symbol = symbol;
    m_picture.invalidate();
    update();
}

void CapsuleButton::setSymbolColour(const QColor &colour)
{
    if (colour == m_symbolColour)
        return;
    m_symbolColour = colour;
    m_picture.invalidate();
    update();
}

void CapsuleButton::setFill(const QColor &fill)
{
    if (fill == m_fill)
        return;
    m_fill = fill;
    m_picture.invalidate();
    update();
}

QSize CapsuleButton::sizeHint() const
{
    return QSize(kSymbol + 2 * kPadX, kSymbol + 2 * kPadY);
}

void CapsuleButton::paintEvent(QPaintEvent *)
{
    // The cache is not told about the pressed state, so a change in it must drop the picture here.
    if (isDown() != m_pictureDown) {
        m_pictureDown = isDown();
        m_picture.invalidate();
    }
    const QPixmap &picture = m_picture.get(size(), devicePixelRatioF(), [this](QPainter &painter) {
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF bounds = rect();
        QPainterPath capsule;
        // A corner radius of half the height gives fully round ends.
        capsule.addRoundedRect(bounds, bounds.height() / 2, bounds.height() / 2);
        QColor fill = m_fill;
        if (m_pictureDown)
            fill = fill.lighter(130);
        painter.fillPath(capsule, fill);
        const QPoint at((width() - kSymbol) / 2, (height() - kSymbol) / 2);
        painter.drawPixmap(
            at, Icons::pixmap(m_symbol, QSize(kSymbol, kSymbol), m_symbolColour, devicePixelRatioF()));
    });
    QPainter(this).drawPixmap(0, 0, picture);
}

} // namespace daze

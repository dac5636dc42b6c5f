/*
 * Implements the press-and-hold buttons of the direction pad and lens rows, and the pad's centre
 * indicator, on top of a shared PTZPanelModel. Mouse-down, mouse-up, hiding and losing window
 * activation all go through setPressing. setPressing acts only when the pressing flag changes, and
 * turns that change into a press or release on the panel. Both widgets repaint on the panel's
 * activeChanged signal and read the panel's active action while painting, so their look follows
 * the panel rather than their own pressing state. The panel is held through a QPointer and every
 * use checks it for null first.
 */
#include "UI/Controls/PTZHoldButton.h"

#include "App/PTZPanelModel.h"
#include "UI/Widgets/Icons.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace daze {

PTZHoldButton::PTZHoldButton(PTZPanelModel &panel, PTZAction action, QString symbol, const QString &help,
                             QWidget *parent)
    : PressableControl(parent)
    , m_panel(&panel)
    , m_action(action)
    , m_symbol(std::move(symbol))
{
    setHelp(help);
    // Fixed at the 48 by 40 size hint, so a layout never stretches the button.
    setFixedSize(sizeHint());
    connect(&panel, &PTZPanelModel::activeChanged, this, qOverload<>(&QWidget::update));
}

bool PTZHoldButton::isActive() const
{
    return m_panel && m_panel->active() == m_action;
}

// Press then release in a row; if another action is already active the press starts nothing, but
// the release is still sent.
void PTZHoldButton::accessiblePress()
{
    setPressing(true);
    setPressing(false);
}

void PTZHoldButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool active = isActive();
    // The active fill is the full accent colour; at rest it is the primary colour at 8% alpha, or
    // 16% while hovered.
    QColor fill = active ? accent(*this) : primary(*this);
    if (!active)
        fill.setAlphaF(isHovering() ? 0.16 : 0.08);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 8, 8);
    painter.fillPath(shape, fill);
    const QSize icon(17, 17);
    const QPixmap pixmap
        = Icons::pixmap(m_symbol, icon, active ? QColor(Qt::white) : primary(*this), devicePixelRatioF());
    // Centres the 17 px icon: on a 48 by 40 button its top-left is (15, 11).
    painter.drawPixmap(QRect(QPoint((width() - icon.width()) / 2, (height() - icon.height()) / 2), icon),
                       pixmap);
}

void PTZHoldButton::mousePressEvent(QMouseEvent *event)
{
    // Only the left button holds; other buttons get the default handling.
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    event->accept();
    setPressing(true);
}

void PTZHoldButton::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mouseReleaseEvent(event);
    event->accept();
    setPressing(false);
}

void PTZHoldButton::hideEvent(QHideEvent *event)
{
    setPressing(false);
    QWidget::hideEvent(event);
}

void PTZHoldButton::changeEvent(QEvent *event)
{
    // A window that is no longer active never sees the mouse-up of a press inside it.
    if (event->type() == QEvent::ActivationChange && !isActiveWindow())
        setPressing(false);
    QWidget::changeEvent(event);
}

void PTZHoldButton::setPressing(bool pressing)
{
    // A second call with the same state is ignored, so a hide after a mouse-up, or a deactivation
    // after a hide, sends no second release.
    if (pressing == m_pressing)
        return;
    m_pressing = pressing;
    // The flag is updated even when the panel is gone, so isPressing stays accurate.
    if (!m_panel)
        return;
    if (pressing) {
        // While another action runs, the button counts as pressing but nothing is started.
        if (!m_panel->active())
            m_panel->press(m_action);
    } else {
        // The release names this button's action whether or not its press started anything.
        m_panel->release(m_action);
    }
}

PTZStateIndicator::PTZStateIndicator(PTZPanelModel &panel, QWidget *parent)
    : QWidget(parent)
    , m_panel(&panel)
{
    setFixedSize(sizeHint());
    connect(&panel, &PTZPanelModel::activeChanged, this, qOverload<>(&QWidget::update));
}

QString PTZStateIndicator::symbol() const
{
    return m_panel && m_panel->active() ? QStringLiteral("circle.fill") : QStringLiteral("circle");
}

void PTZStateIndicator::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const bool active = m_panel && m_panel->active();
    const QColor colour = active ? PressableControl::accent(*this) : PressableControl::secondary(*this);
    const QSize icon(11, 11);
    painter.drawPixmap(QRect(QPoint((width() - icon.width()) / 2, (height() - icon.height()) / 2), icon),
                       Icons::pixmap(symbol(), icon, colour, devicePixelRatioF()));
}

} // namespace daze

/*
 * Gives every PressableControl one accessibility interface and the painting helpers its subclasses
 * share. The factory is registered once per process, the first time any control is built. It
 * answers only for PressableControl objects, with a childless Button element whose name and help
 * come from help() and whose single press action reaches accessiblePress() while the control is
 * enabled. Enter and leave events keep m_hovering current, call the hoverChanged() hook and
 * repaint. paintHover() then reads that flag, so a subclass's paintEvent only has to call it.
 */
#include "UI/Controls/PressableControl.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>
#include <QPainterPath>

namespace daze {

namespace {

// One element, its children ignored, with the Button role and a press action.
class PressableAccessible : public QAccessibleWidget
{
public:
    // The Button role is fixed here, whatever the subclass draws.
    explicit PressableAccessible(PressableControl *control)
        : QAccessibleWidget(control, QAccessible::Button)
    { }

    QString text(QAccessible::Text t) const override
    {
        // Name and Help both give the help text, so a reader gets the same plain string whichever
        // it asks for; every other text kind falls through to the base class.
        if (t == QAccessible::Name || t == QAccessible::Help)
            return control()->help();
        return QAccessibleWidget::text(t);
    }
    // Reporting no children, and answering null or -1 to every child query, keeps each control a
    // single element even if a subclass adds child widgets.
    int childCount() const override { return 0; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }

    // The only action offered is the standard press action.
    QStringList actionNames() const override { return { pressAction() }; }
    void doAction(const QString &name) override
    {
        // Any other action name is ignored, and so is a press on a disabled control.
        if (name == pressAction() && control()->isEnabled())
            control()->accessiblePress();
    }

private:
    // The cast holds because pressableFactory builds this interface only for objects that pass
    // qobject_cast to PressableControl.
    PressableControl *control() const { return static_cast<PressableControl *>(widget()); }
};

QAccessibleInterface *pressableFactory(const QString &, QObject *object)
{
    // Every other object gets null, which leaves it to Qt's other factories and its default
    // interfaces.
    if (auto *control = qobject_cast<PressableControl *>(object))
        return new PressableAccessible(control);
    return nullptr;
}

} // namespace

PressableControl::PressableControl(QWidget *parent)
    : QWidget(parent)
{
    // Called before anything else in the constructor, so the factory is in place before an
    // interface for this widget can be requested.
    installAccessibility();
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::NoFocus);
}

void PressableControl::installAccessibility()
{
    // The comma expression registers the factory while initialising a function-local static, which
    // C++ runs exactly once, even when called from several threads.
    static const bool installed = (QAccessible::installFactory(pressableFactory), true);
    Q_UNUSED(installed);
}

void PressableControl::setHelp(const QString &help)
{
    m_help = help;
    // Tool tips would read markup: the text is escaped and marked rich.
    setToolTip(QStringLiteral("<qt>%1</qt>").arg(help.toHtmlEscaped()));
    // Also stored as the widget's accessible name, although this class's interface answers Name
    // from help() directly.
    setAccessibleName(help);
}

QColor PressableControl::primary(const QWidget &widget)
{
    return widget.palette().color(QPalette::WindowText);
}

QColor PressableControl::secondary(const QWidget &widget)
{
    QColor colour = primary(widget);
    // For black window text this gives black at 55 % opacity; tertiary() uses 30 %.
    colour.setAlphaF(0.55);
    return colour;
}

QColor PressableControl::tertiary(const QWidget &widget)
{
    QColor colour = primary(widget);
    colour.setAlphaF(0.3);
    return colour;
}

QColor PressableControl::accent(const QWidget &widget)
{
    return widget.palette().color(QPalette::Highlight);
}

void PressableControl::enterEvent(QEnterEvent *event)
{
    QWidget::enterEvent(event);
    // The base handler runs first; the flag is set before hoverChanged(), so the hook already sees
    // the new state.
    m_hovering = true;
    hoverChanged();
    update();
}

void PressableControl::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    m_hovering = false;
    hoverChanged();
    update();
}

void PressableControl::paintHover(QPainter &painter, qreal radius, qreal opacity) const
{
    // Nothing is drawn unless the pointer is over the control.
    if (!m_hovering)
        return;
    QColor fill = primary(*this);
    fill.setAlphaF(opacity);
    QPainterPath path;
    // The rounded rectangle covers the whole widget; e.g. with the defaults, a 28×22 control gets
    // a fill of the text colour at 10 % with 5-pixel corners.
    path.addRoundedRect(QRectF(rect()), radius, radius);
    painter.fillPath(path, fill);
}

} // namespace daze

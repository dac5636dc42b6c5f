/*
 * Runs the step button's press-and-hold. A left press calls begin(), which runs step 0 at once and
 * starts the repeat coroutine. A release, a hide, the window losing activation and the destructor
 * each end or cancel the run. The shared Cancellation in m_repeating is the only run state: while
 * it is set, the symbol is painted in the accent colour, and cancelling it stops the coroutine at
 * its next check. The coroutine holds a QPointer to the button and its own reference to the token,
 * so it notices both a deleted button and an ended press.
 */
#include "UI/Controls/SliderStepButton.h"

#include "Base/Cancellation.h"
#include "Base/Clock.h"
#include "UI/Widgets/Icons.h"

#include <QMouseEvent>
#include <QPainter>

namespace daze {

SliderStepButton::SliderStepButton(QString symbol, const QString &help, std::function<void(int)> step,
                                   Clock &clock, QWidget *parent)
    : PressableControl(parent)
    , m_symbol(std::move(symbol))
    , m_step(std::move(step))
    , m_clock(clock)
{
    setHelp(help);
    // Fixed at the 28×22 sizeHint.
    setFixedSize(sizeHint());
}

SliderStepButton::~SliderStepButton()
{
    // Cancelling stops a pending repeat so it never steps again for this button.
    if (m_repeating)
        m_repeating->cancel();
}

void SliderStepButton::accessiblePress()
{
    // An assistive press is one single step numbered 0, with no repeats.
    if (m_step)
        m_step(0);
}

void SliderStepButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintHover(painter);
    // The accent colour marks a running repeat, not mere hovering.
    const QColor colour = isRepeating() ? accent(*this) : secondary(*this);
    const QSize icon(14, 14);
    const QPixmap pixmap = Icons::pixmap(m_symbol, icon, colour, devicePixelRatioF());
    // Centred: in the 28×22 button the 14×14 icon sits at (7, 4).
    painter.drawPixmap(QRect(QPoint((width() - icon.width()) / 2, (height() - icon.height()) / 2), icon),
                       pixmap);
}

void SliderStepButton::mousePressEvent(QMouseEvent *event)
{
    // Any button but the left one goes to the base handler and starts nothing.
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    event->accept();
    begin();
}

void SliderStepButton::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mouseReleaseEvent(event);
    event->accept();
    end();
}

void SliderStepButton::hideEvent(QHideEvent *event)
{
    // A hidden button would never see the mouse-up, so hiding ends the press.
    end();
    QWidget::hideEvent(event);
}

void SliderStepButton::changeEvent(QEvent *event)
{
    // A window that stops being active never sends the mouse-up of a press inside it.
    if (event->type() == QEvent::ActivationChange && !isActiveWindow())
        end();
    QWidget::changeEvent(event);
}

void SliderStepButton::begin()
{
    m_pressing = true;
    // A press that arrives while a run is still going does not start a second run.
    if (m_repeating)
        return;
    // Each run gets its own token. A coroutine left over from an earlier run keeps its cancelled
    // token and stays stopped even after a new run starts.
    auto run = std::make_shared<Cancellation>();
    m_repeating = run;
    update();
    // Guards against the step deleting this button, which a plain `this` could not detect.
    QPointer<SliderStepButton> self(this);
    if (m_step)
        m_step(0);
    // The step may have removed this button (a slider that lost its position).
    if (self && !run->isCancelled())
        repeat(self, run, &m_clock);
}

void SliderStepButton::end()
{
    m_pressing = false;
    if (!m_repeating)
        return;
    // Cancel first, then drop the reference. The coroutine still holds the token, so it sees the
    // cancellation when it next wakes.
    m_repeating->cancel();
    m_repeating.reset();
    update();
}

QCoro::Task<> SliderStepButton::repeat(QPointer<SliderStepButton> self, std::shared_ptr<Cancellation> run,
                                       Clock *clock)
{
    // The clock is passed in rather than read through self, because self may be null after any
    // step. With kFirstRepeat at 400 ms and kRepeat at 120 ms, steps 0, 1, 2, 3 fall at 0, 400,
    // 520 and 640 ms.
    bool slept = co_await clock->sleepUnlessCancelled(kFirstRepeat, run);
    // Step numbers count up from 1 for as long as the sleep completes, the button exists and the
    // run has not been cancelled.
    for (int step = 1; slept && self && !run->isCancelled(); ++step) {
        if (self->m_step)
            self->m_step(step);
        // The step itself may delete the button or end the press; either way nothing more runs,
        // not even a sleep.
        if (!self || run->isCancelled())
            co_return;
        slept = co_await clock->sleepUnlessCancelled(kRepeat, run);
    }
}

} // namespace daze

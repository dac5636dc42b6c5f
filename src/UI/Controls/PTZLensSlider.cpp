/*
 * Builds one lens axis row: a decrement step button, a ContinuousSlider stretched between, and an
 * increment step button, each driving the panel's setLens for that axis. Slider moves and the end
 * of a drag both send the rounded value, clamped to the range. The step buttons instead start from
 * the panel's live lens position, not from the slider. setPosition takes camera readings from the
 * owning window. It moves the slider only when the value changed and no drag is in progress, and
 * in that case rebuilds the tooltip and accessible name, as every user change does too.
 */
#include "UI/Controls/PTZLensSlider.h"

#include "App/PTZPanelModel.h"
#include "UI/Controls/ContinuousSlider.h"
#include "UI/Controls/ControlValues.h"
#include "UI/Controls/SliderStepButton.h"

#include <QHBoxLayout>

namespace daze {

PTZLensSlider::PTZLensSlider(PTZPanelModel &panel, PTZLensAxis axis, PTZLensPosition position, Clock &clock,
                             QWidget *parent)
    : QWidget(parent)
    , m_panel(&panel)
    , m_axis(axis)
    , m_position(position)
{
    const bool zoom = axis == PTZLensAxis::zoom;
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    m_decrement = new SliderStepButton(
        zoom ? QStringLiteral("minus.magnifyingglass") : QStringLiteral("camera.macro"),
        zoom ? QStringLiteral("Zoom out") : QStringLiteral("Focus nearer"),
        [this](int step) { stepBy(-1, step); }, clock, this);
    m_slider = new ContinuousSlider(this);
    m_increment = new SliderStepButton(
        zoom ? QStringLiteral("plus.magnifyingglass") : QStringLiteral("mountain.2"),
        zoom ? QStringLiteral("Zoom in") : QStringLiteral("Focus farther"),
        [this](int step) { stepBy(+1, step); }, clock, this);
    row->addWidget(m_decrement);
    row->addWidget(m_slider, 1);
    row->addWidget(m_increment);

    // Range first, so the initial value is shown within the camera's range.
    m_slider->setValueRange(position.range);
    m_slider->setShownValue(position.value);
    connect(m_slider, &ContinuousSlider::moved, this, [this](double value) {
        send(value);
        updateHelp();
    });
    // The end of a drag sends its final value once more, even when it equals the last moved one.
    connect(m_slider, &ContinuousSlider::finished, this, [this](double value) {
        send(value);
        updateHelp();
    });
    updateHelp();
}

double PTZLensSlider::value() const
{
    return m_slider->realValue();
}

bool PTZLensSlider::isDragging() const
{
    return m_slider->isDragging();
}

void PTZLensSlider::setPosition(PTZLensPosition position)
{
    // Compared before m_position is overwritten below.
    const bool moved = position.value != m_position.value;
    if (position.range != m_position.range)
        m_slider->setValueRange(position.range);
    // Stored even during a drag, so send and stepBy clamp to the newest range.
    m_position = position;
    // While the user holds the slider it shows the user's value, not the camera's.
    if (moved && !m_slider->isDragging()) {
        m_slider->setShownValue(position.value);
        updateHelp();
    }
}

void PTZLensSlider::stepBy(int sign, int step)
{
    if (!m_panel)
        return;
    const PTZLens &lens = m_panel->lens();
    // The step starts from the panel's current reading, which may be newer than m_position; with
    // no reading for this axis the step does nothing.
    const std::optional<PTZLensPosition> &current = m_axis == PTZLensAxis::zoom ? lens.zoom : lens.focus;
    if (!current)
        return;
    // Widened to 64 bits so the sum cannot overflow before clamping; for example a reading of 100,
    // sign -1 and a lens step of 5 give 95, then clamped into the range.
    const qint64 target = qint64(current->value) + sign * ControlValues::lensStep(step, m_position.range);
    m_panel->setLens(m_axis, ControlValues::clamped(target, m_position.range));
}

void PTZLensSlider::send(double value)
{
    // The slider's double is rounded to an integer position, then clamped, before it reaches the
    // panel.
    if (m_panel)
        m_panel->setLens(m_axis, ControlValues::clamped(ControlValues::rounded(value), m_position.range));
}

void PTZLensSlider::updateHelp()
{
    const QString name = m_axis == PTZLensAxis::zoom ? QStringLiteral("Zoom") : QStringLiteral("Focus");
    // Shows the rounded slider value against the range's upper bound, for example "Zoom: 40 of
    // 100".
    const QString help = QStringLiteral("%1: %2 of %3")
                             .arg(name)
                             .arg(ControlValues::rounded(m_slider->realValue()))
                             .arg(m_position.range.upper);
    // The <qt> wrapper marks the tooltip as rich text; escaping keeps characters such as < and &
    // literal.
    m_slider->setToolTip(QStringLiteral("<qt>%1</qt>").arg(help.toHtmlEscaped()));
    m_slider->setAccessibleName(help);
}

} // namespace daze

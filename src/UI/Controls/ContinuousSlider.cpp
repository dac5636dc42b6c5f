#include "UI/Controls/ContinuousSlider.h"

#include "UI/Controls/ControlValues.h"

#include <QSignalBlocker>

namespace daze {

ContinuousSlider::ContinuousSlider(QWidget *parent)
    : QSlider(Qt::Horizontal, parent)
{
    setRange(0, ControlValues::kSliderResolution);
    setSingleStep(ControlValues::kSliderResolution / 100);
    setPageStep(ControlValues::kSliderResolution / 10);
    setFocusPolicy(Qt::NoFocus);
    connect(this, &QAbstractSlider::sliderPressed, this, [this] { m_dragging = true; });
    connect(this, &QAbstractSlider::sliderMoved, this, [this](int position) {
        m_value = ControlValues::sliderValue(position, m_range);
        if (m_dragging)
            Q_EMIT moved(m_value);
    });
    connect(this, &QAbstractSlider::sliderReleased, this, [this] {
        m_dragging = false;
        m_value = ControlValues::sliderValue(sliderPosition(), m_range);
        Q_EMIT finished(m_value);
    });
    // Keys, the wheel and clicks on the groove move the slider without a press: each such change
    // counts as a whole drag. A wheel turn arrives as SliderMove with the slider not pressed (a
    // drag's SliderMove comes while it is).
    connect(this, &QAbstractSlider::actionTriggered, this, [this](int action) {
        if (action == SliderNoAction || m_dragging || isSliderDown())
            return;
        m_value = ControlValues::sliderValue(sliderPosition(), m_range);
        Q_EMIT finished(m_value);
    });
}

void ContinuousSlider::setValueRange(CameraSetting::Range range)
{
    m_range = range;
    setEnabled(ControlValues::span(range) > 0);
    const QSignalBlocker quiet(this);
    setValue(ControlValues::sliderPosition(m_value, m_range));
}

void ContinuousSlider::setShownValue(double value)
{
    m_value = value;
    const QSignalBlocker quiet(this);
    setValue(ControlValues::sliderPosition(value, m_range));
}

} // namespace daze

#pragma once

#include "Model/PTZValues.h"

#include <QPointer>
#include <QWidget>

namespace daze {

class Clock;
class ContinuousSlider;
class PTZPanelModel;
class SliderStepButton;

// The absolute position of one lens axis: a step button, a slider over the camera's range, a
// step button. Dragging sends every rounded value through the panel (which merges them) and the
// final one once more at the end; while dragged the slider ignores the camera's readings. A step
// is one position for the first eight of a press, then a fiftieth of the range.
class PTZLensSlider : public QWidget
{
    Q_OBJECT

public:
    PTZLensSlider(PTZPanelModel &panel, PTZLensAxis axis, PTZLensPosition position, Clock &clock,
                  QWidget *parent = nullptr);

    PTZLensAxis axis() const { return m_axis; }
    // The panel's position for the axis, as of the window's last update.
    void setPosition(PTZLensPosition position);
    const PTZLensPosition &position() const { return m_position; }

    double value() const;
    bool isDragging() const;
    ContinuousSlider *slider() const { return m_slider; }
    SliderStepButton *decrement() const { return m_decrement; }
    SliderStepButton *increment() const { return m_increment; }
    // The step action of the buttons, for step number `step` (negative sign: decrement).
    void stepBy(int sign, int step);

private:
    void send(double value);
    void updateHelp();

    QPointer<PTZPanelModel> m_panel;
    PTZLensAxis m_axis;
    PTZLensPosition m_position;
    ContinuousSlider *m_slider;
    SliderStepButton *m_decrement;
    SliderStepButton *m_increment;
};

} // namespace daze

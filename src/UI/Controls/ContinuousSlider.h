#pragma once

#include "Model/CameraSetting.h"

#include <QSlider>

namespace daze {

// A horizontal slider over a real value in a device's integer range, as the lens and level rows
// use it. Only the user's changes are announced: moved() while a drag goes on, finished() when
// the drag ends, and finished() alone for a change that comes without a press (keyboard, wheel,
// a click on the groove), so a value the user chose is always sent once more at the end.
// setShownValue() is the model's write and announces nothing.
class ContinuousSlider : public QSlider
{
    Q_OBJECT

public:
    explicit ContinuousSlider(QWidget *parent = nullptr);

    void setValueRange(CameraSetting::Range range);
    CameraSetting::Range valueRange() const { return m_range; }
    // The model's value; never announced.
    void setShownValue(double value);
    double realValue() const { return m_value; }
    // The user holds the slider.
    bool isDragging() const { return m_dragging; }

Q_SIGNALS:
    void moved(double value);
    void finished(double value);

private:
    CameraSetting::Range m_range;
    double m_value = 0;
    bool m_dragging = false;
};

} // namespace daze

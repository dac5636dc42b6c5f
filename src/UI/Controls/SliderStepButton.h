#pragma once

#include "UI/Controls/PressableControl.h"

#include <QCoroTask>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>

namespace daze {

class Cancellation;
class Clock;

// The small step button beside every slider of the camera-control window: one step at once when
// pressed, a second 0.4 s later, then one every 0.12 s until the mouse button is let go
// (anywhere: leaving the button does not end the press) or the press is cancelled (the button is
// hidden, its window stops being active). Each step is told its number within the press, 0 for
// the first, so a caller can take bigger steps the longer it is held.
class SliderStepButton : public PressableControl
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kFirstRepeat { 400 };
    static constexpr std::chrono::milliseconds kRepeat { 120 };

    // `clock` paces the repeats and outlives the button.
    SliderStepButton(QString symbol, const QString &help, std::function<void(int)> step, Clock &clock,
                     QWidget *parent = nullptr);
    ~SliderStepButton() override;

    // Whether a repeat run is going (the symbol is drawn in the accent colour).
    bool isRepeating() const { return m_repeating != nullptr; }
    const QString &symbol() const { return m_symbol; }

    void accessiblePress() override;
    QSize sizeHint() const override { return { 28, 22 }; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void begin();
    void end();
    static QCoro::Task<> repeat(QPointer<SliderStepButton> self, std::shared_ptr<Cancellation> run,
                                Clock *clock);

    QString m_symbol;
    std::function<void(int)> m_step;
    Clock &m_clock;
    bool m_pressing = false;
    std::shared_ptr<Cancellation> m_repeating;
};

} // namespace daze

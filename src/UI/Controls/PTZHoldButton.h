#pragma once

#include "Model/PTZValues.h"
#include "UI/Controls/PressableControl.h"

#include <QPointer>

namespace daze {

class PTZPanelModel;

// The press-and-hold button of the camera-control window (the direction pad's cells, the zoom
// and focus rows): mouse-down starts its action on the panel when no other action is active,
// and letting go (anywhere) or a cancelled press (the button is hidden, the window stops being
// active) releases it. The panel stops only the action that is active, so a button pressed while
// another action ran starts and stops nothing. Any button whose action is the panel's active
// one shows the active look, also when a key started it.
class PTZHoldButton : public PressableControl
{
    Q_OBJECT

public:
    PTZHoldButton(PTZPanelModel &panel, PTZAction action, QString symbol, const QString &help,
                  QWidget *parent = nullptr);

    const PTZAction &action() const { return m_action; }
    const QString &symbol() const { return m_symbol; }
    bool isPressing() const { return m_pressing; }
    // The panel's active action is this button's.
    bool isActive() const;

    // A click: the action starts and stops at once.
    void accessiblePress() override;
    QSize sizeHint() const override { return { 48, 40 }; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void setPressing(bool pressing);

    QPointer<PTZPanelModel> m_panel;
    PTZAction m_action;
    QString m_symbol;
    bool m_pressing = false;
};

// The centre of the direction pad: a hollow circle at rest, a filled one in the accent colour
// while any action runs. Not a button.
class PTZStateIndicator : public QWidget
{
    Q_OBJECT

public:
    explicit PTZStateIndicator(PTZPanelModel &panel, QWidget *parent = nullptr);
    QSize sizeHint() const override { return { 48, 40 }; }
    // "circle" or "circle.fill".
    QString symbol() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QPointer<PTZPanelModel> m_panel;
};

} // namespace daze

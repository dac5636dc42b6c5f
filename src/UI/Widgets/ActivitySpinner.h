#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

namespace daze {

// An indeterminate activity indicator: twelve spokes turning while the widget is visible. It
// animates only while shown, so a hidden one costs nothing.
class ActivitySpinner : public QWidget
{
    Q_OBJECT

public:
    // diameter: the widget's fixed side in points.
    explicit ActivitySpinner(int diameter, QWidget *parent = nullptr);

    void setColour(const QColor &colour);

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QTimer m_turn;
    int m_step = 0;
    QColor m_colour;
};

} // namespace daze

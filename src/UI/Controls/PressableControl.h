#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

class QPainter;

namespace daze {

// What the small controls of the camera-control window share: a help text that is also their
// accessible name, the hover background (a rounded rectangle of the text colour, drawn only
// while the pointer is over the control), and one accessible element with the Button role whose
// press action calls accessiblePress().
//
// None of them is a QAbstractButton: that one ends a press when the pointer leaves and repeats
// on its own schedule, where these hold until the mouse button is let go anywhere.
class PressableControl : public QWidget
{
    Q_OBJECT

public:
    explicit PressableControl(QWidget *parent = nullptr);

    // Shown on hover and read by assistive technologies; plain text (escaped for the tooltip).
    void setHelp(const QString &help);
    const QString &help() const { return m_help; }
    bool isHovering() const { return m_hovering; }

    // What an assistive technology's press does.
    virtual void accessiblePress() = 0;

    // Installs the accessibility factory for these controls (once per process).
    static void installAccessibility();

    // The window's colours.
    static QColor primary(const QWidget &widget);
    static QColor secondary(const QWidget &widget);
    static QColor tertiary(const QWidget &widget);
    static QColor accent(const QWidget &widget);

protected:
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    // The hover background: corner radius `radius`, the primary colour at `opacity` while
    // hovering (nothing otherwise).
    void paintHover(QPainter &painter, qreal radius = 5, qreal opacity = 0.1) const;
    virtual void hoverChanged() { }

private:
    QString m_help;
    bool m_hovering = false;
};

} // namespace daze

/*
 * Draws twelve radial spokes around the widget's centre, each faded by how far it trails the
 * current step. A timer advances the step every 80 ms, starting on show and stopping on hide.
 */
#include "UI/Widgets/ActivitySpinner.h"

#include <QPainter>

namespace daze {

namespace {

constexpr int kSpokes = 12;

} // namespace

ActivitySpinner::ActivitySpinner(int diameter, QWidget *parent)
    : QWidget(parent)
    , m_colour(palette().color(QPalette::WindowText))
{
    setFixedSize(diameter, diameter);
    // Clicks pass through to whatever lies beneath the spinner.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // 80 ms times 12 spokes is one turn in 0.96 seconds.
    m_turn.setInterval(80);
    connect(&m_turn, &QTimer::timeout, this, [this] {
        m_step = (m_step + 1) % kSpokes;
        update();
    });
}

void ActivitySpinner::setColour(const QColor &colour)
{
    m_colour = colour;
    update();
}

void ActivitySpinner::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double side = std::min(width(), height());
    // Moving the origin to the centre makes each rotate below turn the spoke around it.
    painter.translate(width() / 2.0, height() / 2.0);
    QPen pen(m_colour, std::max(1.5, side / 10), Qt::SolidLine, Qt::RoundCap);
    for (int i = 0; i < kSpokes; ++i) {
        // The newest spoke is darkest; the trail fades behind it.
        const int age = (m_step - i + kSpokes) % kSpokes;
        QColor colour = m_colour;
        colour.setAlphaF(std::max(0.15, 1.0 - age / double(kSpokes)));
        pen.setColor(colour);
        painter.setPen(pen);
        painter.save();
        painter.rotate(i * 360.0 / kSpokes);
        // Each spoke runs from a quarter to 0.45 of the side away from the centre.
        painter.drawLine(QPointF(0, -side * 0.25), QPointF(0, -side * 0.45));
        painter.restore();
    }
}

void ActivitySpinner::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_turn.start();
}

void ActivitySpinner::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_turn.stop();
}

} // namespace daze

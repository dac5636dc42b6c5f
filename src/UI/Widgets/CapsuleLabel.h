#pragma once

#include "UI/LiveGrid/CachedPicture.h"

#include <QColor>
#include <QFont>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>

namespace daze {

// One capsule of the tile's overlay: an optional dot, a row of symbols and a line of text on a
// rounded pill. The text is drawn as plain text, on one line, elided when the capsule is
// narrower than it.
class CapsuleLabel : public QWidget
{
    Q_OBJECT

public:
    explicit CapsuleLabel(QWidget *parent = nullptr);

    void setText(const QString &text);
    const QString &text() const { return m_text; }
    void setTextFont(const QFont &font);
    void setFill(const QColor &fill);
    const QColor &fill() const { return m_fill; }
    // A filled circle of 7 points before everything else; none: no dot.
    void setDot(std::optional<QColor> colour);
    const std::optional<QColor> &dot() const { return m_dot; }
    // Symbols (Icons) drawn in white before the text, `spacing` points apart.
    void setSymbols(const QStringList &symbols);
    const QStringList &symbols() const { return m_symbols; }
    void setSpacing(int spacing);

    // The text as drawn at the current width: whole, or elided to fit.
    QString shownText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int symbolSize() const;
    int textWidth() const;
    void changed(bool sizeChanges);
    void draw(QPainter &painter) const;

    QString m_text;
    QFont m_font;
    QColor m_fill;
    std::optional<QColor> m_dot;
    QStringList m_symbols;
    int m_spacing = 4;
    CachedPicture m_picture;
};

} // namespace daze

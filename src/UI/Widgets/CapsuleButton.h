#pragma once

#include "UI/LiveGrid/CachedPicture.h"

#include <QAbstractButton>
#include <QColor>
#include <QString>

namespace daze {

// A small round overlay button (talk, listen): one symbol in a 14 × 14 point frame on a
// capsule, no bezel.
class CapsuleButton : public QAbstractButton
{
    Q_OBJECT

public:
    explicit CapsuleButton(QWidget *parent = nullptr);

    void setSymbol(const QString &symbol);
    const QString &symbol() const { return m_symbol; }
    void setSymbolColour(const QColor &colour);
    const QColor &symbolColour() const { return m_symbolColour; }
    void setFill(const QColor &fill);
    const QColor &fill() const { return m_fill; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
    QColor m_symbolColour = Qt::white;
    QColor m_fill;
    CachedPicture m_picture;
    bool m_pictureDown = false; // the kept picture shows the pressed look
};

} // namespace daze

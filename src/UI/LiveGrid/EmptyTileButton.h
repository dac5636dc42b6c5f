#pragma once

#include <QRect>
#include <QToolButton>

namespace daze {

// The empty tile's "Add Camera" button: it fills the tile, and draws the "plus.circle" symbol
// directly above the text, 6 points apart, the pair centred in the button. (A tool button with
// its text under its icon puts the icon at the top edge once it is stretched over a whole tile.)
class EmptyTileButton : public QToolButton
{
    Q_OBJECT

public:
    static constexpr int kSpacing = 6;

    explicit EmptyTileButton(QWidget *parent = nullptr);

    // Where the symbol and the text are drawn, in the button's coordinates.
    struct Placement
    {
        QRect symbol;
        QRect text;
    };
    Placement placement() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace daze

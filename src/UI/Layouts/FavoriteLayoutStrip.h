#pragma once

#include <QList>
#include <QWidget>

namespace daze {

class FavoriteLayoutItem;

// The toolbar's group of favourite layouts. It takes whatever width the toolbar leaves it and
// shows its favourites centred in it, in order, as many as fit: at narrow widths the last ones
// give way first, so the toolbar's other items (the screen switch and "Cameras" above all) never
// drop into the toolbar's overflow menu. A favourite that does not fit is still in the Layout
// menu and answers its Ctrl+digit shortcut.
class FavoriteLayoutStrip : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kSpacing = 2;

    explicit FavoriteLayoutStrip(QWidget *parent = nullptr);

    // Replaces the favourites shown; the old items are deleted later (the change may come from
    // one of their own menus).
    void setItems(const QList<FavoriteLayoutItem *> &items);
    const QList<FavoriteLayoutItem *> &items() const { return m_items; }
    // How many of the items fit and are shown, counted from the first.
    int shownCount() const { return m_shown; }

    // Wide enough for every favourite; narrower down to nothing.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void arrange();

    QList<FavoriteLayoutItem *> m_items;
    int m_shown = 0;
};

} // namespace daze

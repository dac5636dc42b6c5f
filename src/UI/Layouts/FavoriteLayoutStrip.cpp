/*
 * Lays out the favourite items by hand instead of with a QLayout. setItems() swaps in the new
 * items, tells the parent layout that the size hint changed and arranges them. sizeHint() adds up
 * the items' hints with kSpacing between them. arrange(), run again on every resize, counts the
 * leading items that fit, centres them and hides the rest.
 */
#include "UI/Layouts/FavoriteLayoutStrip.h"

#include "UI/Layouts/FavoriteLayoutItem.h"

#include <algorithm>

namespace daze {

FavoriteLayoutStrip::FavoriteLayoutStrip(QWidget *parent)
    : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void FavoriteLayoutStrip::setItems(const QList<FavoriteLayoutItem *> &items)
{
    for (FavoriteLayoutItem *old : std::as_const(m_items)) {
        // Hidden and unparented at once, so it disappears now; deleteLater keeps it alive until
        // control returns to the event loop.
        old->hide();
        old->setParent(nullptr);
        old->deleteLater();
    }
    m_items = items;
    for (FavoriteLayoutItem *item : std::as_const(m_items))
        item->setParent(this);
    // Lets the enclosing layout pick up the new size hint.
    updateGeometry();
    arrange();
}

QSize FavoriteLayoutStrip::sizeHint() const
{
    int width = 0;
    int height = 0;
    for (const FavoriteLayoutItem *item : m_items) {
        const QSize hint = item->sizeHint();
        // Spacing goes only between items: widths 40 and 50 give 40 + 2 + 50 = 92.
        width += (width ? kSpacing : 0) + hint.width();
        height = std::max(height, hint.height());
    }
    return QSize(width, height);
}

QSize FavoriteLayoutStrip::minimumSizeHint() const
{
    // A minimum width of zero lets the strip shrink to nothing while keeping the tallest item's
    // height.
    return QSize(0, sizeHint().height());
}

void FavoriteLayoutStrip::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    arrange();
}

void FavoriteLayoutStrip::arrange()
{
    // The longest run from the first favourite that fits the width.
    int used = 0;
    m_shown = 0;
    for (const FavoriteLayoutItem *item : std::as_const(m_items)) {
        // With a width of 90 and items 40 and 50 wide, the first gives 40, the second 92 > 90, so
        // m_shown is 1.
        const int next = used + (m_shown ? kSpacing : 0) + item->sizeHint().width();
        if (next > width())
            break;
        used = next;
        ++m_shown;
    }
    // The shown run is centred: in that example x starts at (90 − 40) / 2 = 25.
    int x = (width() - used) / 2;
    for (int i = 0; i < m_items.size(); ++i) {
        FavoriteLayoutItem *item = m_items[i];
        if (i >= m_shown) {
            item->hide();
            continue;
        }
        const QSize hint = item->sizeHint();
        // Each item gets its own hint size and is centred vertically.
        item->setGeometry(x, (height() - hint.height()) / 2, hint.width(), hint.height());
        item->show();
        x += hint.width() + kSpacing;
    }
}

} // namespace daze

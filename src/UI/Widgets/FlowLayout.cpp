/*
 * Places items left to right in lines that wrap when the next item's preferred width would pass
 * the available width, and reports the height that wrapping takes so a parent can size it by
 * width. One routine, arrange, does both jobs: heightForWidth calls it only to measure, against a
 * zero-height rectangle, while setGeometry calls it to also give each item its rectangle. The
 * layout owns its item list: addItem and takeAt change it and invalidate the layout so sizes are
 * asked for again, and the destructor deletes every item still held. Empty items, such as hidden
 * widgets, take no place and no gap.
 */
#include "UI/Widgets/FlowLayout.h"

#include <QStyle>
#include <QWidget>

#include <algorithm>

namespace daze {

FlowLayout::FlowLayout(QWidget *parent, int spacing)
    : QLayout(parent)
    , m_spacing(spacing)
{ }

FlowLayout::~FlowLayout()
{
    // takeAt(0) returns null once the list is empty, which ends the loop; each item taken here is
    // owned by the layout and deleted.
    while (QLayoutItem *item = takeAt(0))
        delete item;
}

void FlowLayout::addItem(QLayoutItem *item)
{
    m_items.append(item);
    // Invalidating drops cached sizes so the parent runs the layout again with the new item in it.
    invalidate();
}

QLayoutItem *FlowLayout::takeAt(int index)
{
    // An index past either end gives null and leaves the layout valid, so a caller walking the
    // items can stop on null.
    if (index < 0 || index >= m_items.size())
        return nullptr;
    QLayoutItem *item = m_items.takeAt(index);
    invalidate();
    return item;
}

int FlowLayout::gap() const
{
    // Zero is a valid spacing and is used as given; only a negative value falls back to the style.
    if (m_spacing >= 0)
        return m_spacing;
    const QWidget *parent = parentWidget();
    // With no parent widget there is no style to ask, so 6 pixels is used.
    return parent ? parent->style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing, nullptr, parent) : 6;
}

int FlowLayout::heightForWidth(int width) const
{
    // A zero height is enough, because arrange reads only the area's left edge and width to break
    // lines; the returned height includes the top and bottom margins.
    return arrange(QRect(0, 0, width, 0), false);
}

QSize FlowLayout::minimumSize() const
{
    QSize size;
    // Any item may end up alone on a line, so the minimum is the largest single item: minimums of
    // 80×20 and 50×30 give 80×30, plus margins.
    for (const QLayoutItem *item : m_items)
        if (!item->isEmpty())
            size = size.expandedTo(item->minimumSize());
    const QMargins margins = contentsMargins();
    return size.grownBy(margins);
}

QSize FlowLayout::sizeHint() const
{
    int width = 0;
    int height = 0;
    int shown = 0;
    for (const QLayoutItem *item : m_items) {
        if (item->isEmpty())
            continue;
        const QSize hint = item->sizeHint();
        width += hint.width();
        height = std::max(height, hint.height());
        ++shown;
    }
    // Gaps go only between shown items: three items 40 wide with a gap of 6 give 3 × 40 + 2 × 6 =
    // 132.
    if (shown > 1)
        width += (shown - 1) * gap();
    return QSize(width, height).grownBy(contentsMargins());
}

void FlowLayout::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int FlowLayout::arrange(const QRect &rect, bool apply) const
{
    const QRect area = rect.marginsRemoved(contentsMargins());
    const int spacing = gap();
    // One line at a time: which items it holds, then their places.
    int y = area.y();
    qsizetype first = 0;
    while (first < m_items.size()) {
        // A lineWidth of 0 marks a line with nothing on it yet, so its first item is taken
        // whatever its width; an item wider than the area still gets a line of its own and the
        // loop moves on.
        int lineWidth = 0;
        int lineHeight = 0;
        qsizetype end = first;
        for (; end < m_items.size(); ++end) {
            const QLayoutItem *item = m_items[end];
            if (item->isEmpty())
                continue;
            const QSize hint = item->sizeHint();
            const int widened = lineWidth == 0 ? hint.width() : lineWidth + spacing + hint.width();
            // The item that would overflow is left out and end points at it, so it opens the next
            // line: in an area 100 wide with gap 6, items of 40, 40 and 30 reach 40, then 86, then
            // 122, and the third starts line two.
            if (lineWidth > 0 && widened > area.width())
                break;
            lineWidth = widened;
            lineHeight = std::max(lineHeight, hint.height());
        }
        if (lineWidth == 0)
            break; // only empty items were left
        if (apply) {
            int x = area.x();
            for (qsizetype i = first; i < end; ++i) {
                QLayoutItem *item = m_items[i];
                if (item->isEmpty())
                    continue;
                const QSize hint = item->sizeHint();
                // An item wider than the area is cut to the area's width rather than running past
                // its edge.
                const int width = std::min(hint.width(), area.width());
                // Each item is centred vertically on its line: a 20-high item on a 30-high line
                // goes 5 below the line's top.
                item->setGeometry(QRect(x, y + (lineHeight - hint.height()) / 2, width, hint.height()));
                x += width + spacing;
            }
        }
        // A gap follows every line, the last one included; it is taken off again below.
        y += lineHeight + spacing;
        first = end;
    }
    const int used = y > area.y() ? y - spacing - area.y() : 0;
    const QMargins margins = contentsMargins();
    return used + margins.top() + margins.bottom();
}

} // namespace daze

#pragma once

#include <QLayout>
#include <QList>

namespace daze {

// Lays its items out left to right at their preferred sizes and starts a new line where the
// next one would not fit, so a row of many buttons asks for the width of its widest button
// only and grows in height instead. Items of one line are centred on it.
class FlowLayout final : public QLayout
{
public:
    // A spacing below 0 takes the style's spacing between widgets, in both directions.
    explicit FlowLayout(QWidget *parent = nullptr, int spacing = -1);
    ~FlowLayout() override;

    void addItem(QLayoutItem *item) override;
    int count() const override { return int(m_items.size()); }
    QLayoutItem *itemAt(int index) const override { return m_items.value(index); }
    QLayoutItem *takeAt(int index) override;

    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    // Every item on one line.
    QSize sizeHint() const override;
    void setGeometry(const QRect &rect) override;

private:
    int gap() const;
    // Places the items in `rect` (only measures without `apply`); returns the height used.
    int arrange(const QRect &rect, bool apply) const;

    QList<QLayoutItem *> m_items;
    int m_spacing;
};

} // namespace daze

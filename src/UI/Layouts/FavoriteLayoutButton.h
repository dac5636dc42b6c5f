#pragma once

#include <QToolButton>

namespace daze {

class LayoutBook;

// The star in the toolbar: adds the current layout to the end of the favourites, or removes it
// when it is one ("Favourite" with an empty star, "Unfavourite" with a filled one).
class FavoriteLayoutButton : public QToolButton
{
    Q_OBJECT

public:
    explicit FavoriteLayoutButton(LayoutBook &layouts, QWidget *parent = nullptr);

    bool isFavourite() const;

private:
    void restyle();

    LayoutBook &m_layouts;
};

} // namespace daze

#include "UI/Layouts/LayoutMenu.h"

#include "App/LayoutBook.h"
#include "UI/Layouts/GridDesignerView.h"
#include "UI/Widgets/Icons.h"
#include "UI/Widgets/MenuText.h"

#include <QMenu>

namespace daze {

namespace {

// A section heading: a title that cannot be chosen (the style draws plain separators for
// QMenu sections).
void addHeading(QMenu *menu, const QString &title)
{
    QAction *heading = menu->addAction(title);
    heading->setEnabled(false);
    QFont font = heading->font();
    font.setBold(true);
    heading->setFont(font);
}

} // namespace

LayoutMenu::LayoutMenu(LayoutBook &layouts, QWidget *parent)
    : QToolButton(parent)
    , m_layouts(layouts)
    , m_menu(new QMenu(this))
{
    setPopupMode(QToolButton::InstantPopup);
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setAutoRaise(true);
    setIcon(Icons::icon(u"square.grid.3x3"));
    setMaximumWidth(kMaximumWidth);
    setMenu(m_menu);
    for (auto signal : { &LayoutBook::layoutChanged, &LayoutBook::customLayoutsChanged }) {
        connect(&layouts, signal, this, &LayoutMenu::updateLabel);
        connect(&layouts, signal, this, &LayoutMenu::rebuild);
    }
    updateLabel();
    rebuild();
}

QString LayoutMenu::builtInTitle(GridLayout layout)
{
    const int tiles = rawValue(layout);
    return tiles == 1 ? QStringLiteral("1 camera") : QStringLiteral("%1 cameras").arg(tiles);
}

void LayoutMenu::updateLabel()
{
    // The tile count, a custom layout's name, or "Custom" for one that is gone.
    setText(menuText(m_layouts.shortName(m_layouts.layout())));
}

void LayoutMenu::rebuild()
{
    // Old entries go once control is back in the event loop: the rebuild may come from one of
    // their own triggers ("Delete").
    for (QAction *old : m_menu->actions()) {
        m_menu->removeAction(old);
        if (QMenu *submenu = old->menu())
            submenu->deleteLater();
        if (old->parent() == m_menu)
            old->deleteLater();
    }

    addHeading(m_menu, QStringLiteral("Standard"));
    const QIcon checkmark = Icons::icon(u"checkmark");
    for (GridLayout layout : kAllGridLayouts) {
        const LayoutSelection selection = LayoutSelection::standard(layout);
        QAction *entry = m_menu->addAction(builtInTitle(layout));
        if (m_layouts.layout() == selection)
            entry->setIcon(checkmark);
        connect(entry, &QAction::triggered, this, [this, selection] { m_layouts.setLayout(selection); });
    }

    const QList<CustomGridLayout> &custom = m_layouts.customLayouts();
    if (!custom.isEmpty()) {
        m_menu->addSeparator();
        addHeading(m_menu, QStringLiteral("Custom"));
        // No check mark here, also not on the current custom layout: its name is the label.
        for (const CustomGridLayout &layout : custom) {
            auto *submenu = new QMenu(menuText(layout.name), m_menu);
            m_menu->addMenu(submenu);
            const QUuid id = layout.id;
            connect(submenu->addAction(QStringLiteral("Use")), &QAction::triggered, this,
                    [this, id] { m_layouts.setLayout(LayoutSelection::custom(id)); });
            QAction *edit = submenu->addAction(QStringLiteral("Edit…"));
            connect(edit, &QAction::triggered, this, [this, layout] { openDesigner(layout); });
            QAction *remove = submenu->addAction(QStringLiteral("Delete"));
            // Deleting is immediate, as the user chose it from the layout's own submenu.
            connect(remove, &QAction::triggered, this, [this, id] { m_layouts.deleteCustomLayout(id); });
        }
    }

    m_menu->addSeparator();
    QAction *design = m_menu->addAction(QStringLiteral("Design New Layout…"));
    connect(design, &QAction::triggered, this, [this] { openDesigner(std::nullopt); });
}

GridDesignerView *LayoutMenu::designer() const
{
    return m_designer;
}

void LayoutMenu::openDesigner(const std::optional<CustomGridLayout> &layout)
{
    // The sheet blocks its window, so a second one cannot be asked for while one is open.
    if (m_designer)
        return;
    // A new sheet each time, with a draft of its own; it goes when it closes.
    auto *sheet = new GridDesignerView(m_layouts, layout, window());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    m_designer = sheet;
    sheet->open();
}

} // namespace daze

#pragma once

#include "UI/UITestModel.h"
#include "support/TestSupport.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QTextDocumentFragment>
#include <QWidget>

namespace daze::test {

// The non-divider entries of a menu, by title.
inline QStringList entryTitles(const QMenu &menu)
{
    QStringList titles;
    for (const QAction *action : menu.actions())
        titles.append(action->isSeparator() ? QStringLiteral("---") : action->text());
    return titles;
}

inline QAction *findEntry(const QMenu &menu, const QString &title)
{
    for (QAction *action : menu.actions()) {
        if (action->text() == title)
            return action;
    }
    return nullptr;
}

// A widget's tool tip as the user reads it (tool tips are set as escaped markup).
inline QString toolTipText(const QWidget &widget)
{
    return QTextDocumentFragment::fromHtml(widget.toolTip()).toPlainText();
}

// A custom layout of `columns` × 1 unit cells.
inline CustomGridLayout customRow(const QString &name, int columns)
{
    CustomGridLayout layout;
    layout.id = QUuid::createUuid();
    layout.name = name;
    layout.columns = columns;
    layout.rows = 1;
    for (int x = 0; x < columns; ++x)
        layout.cells.append(GridCell { x, x, 0, 1, 1 });
    return layout;
}

// Shows a window and makes it the active one, as a user's click would: shortcuts and key
// handling only work in the active window.
inline bool showActive(QWidget &window)
{
    window.show();
    window.activateWindow();
    return waitUntil([&] { return QApplication::activeWindow() == &window; });
}

// A key typed into whatever widget has the keyboard focus, or into the window.
inline void typeKey(QWidget &window, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
                    const QString &text = {})
{
    QWidget *target = QApplication::focusWidget() ? QApplication::focusWidget() : &window;
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    QApplication::sendEvent(target, &release);
}

} // namespace daze::test

#pragma once

#include "UI/UITestModel.h"
#include "support/TestSupport.h"

#include <QAction>
#include <QApplication>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QTest>
#include <QTextDocumentFragment>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>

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

// A click at the middle of `target`, delivered to its window as the platform delivers it: the
// window picks the widget under the pointer and hands out the keyboard focus by the focus
// policies, as for a person's click.
inline void clickInWindow(QWidget &target)
{
    QTest::mouseClick(target.window()->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                      target.mapTo(target.window(), target.rect().center()));
}

// A key pressed and let go in a window, delivered as the platform delivers it: to the widget
// that holds the window's keyboard focus.
inline void pressKeyInWindow(QWidget &window, Qt::Key key)
{
    QTest::keyPress(window.windowHandle(), key);
    QTest::keyRelease(window.windowHandle(), key);
}

// One notch of the mouse wheel (`angle` 120 rolls away from the user) over the middle of
// `target`, delivered to its window, which finds the widget under the pointer.
inline void wheelInWindow(QWidget &target, int angle)
{
    QWidget *window = target.window();
    const QPoint at = target.mapTo(window, target.rect().center());
    QWheelEvent wheel(QPointF(at), QPointF(window->mapToGlobal(at)), QPoint(), QPoint(0, angle), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(window->windowHandle(), &wheel);
}

// A drag from another application dropped over the middle of `over`, delivered to its window as
// the platform delivers it, so the window decides which widget takes it. Returns whether the
// drop was accepted.
inline bool dropOnWindow(QWidget &over, const QMimeData &data)
{
    QWindow *window = over.window()->windowHandle();
    if (!window)
        return false;
    const QPointF at = over.mapTo(over.window(), over.rect().center());
    const Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction;
    QDragEnterEvent enter(at.toPoint(), actions, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &enter);
    if (!enter.isAccepted()) {
        QDragLeaveEvent leave;
        QApplication::sendEvent(window, &leave);
        return false;
    }
    QDropEvent drop(at, actions, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &drop);
    return drop.isAccepted();
}

} // namespace daze::test

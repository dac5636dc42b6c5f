#pragma once

#include <QColor>
#include <QFont>
#include <QString>

class QLabel;
class QWidget;

namespace daze {

// The type and colours of the settings sheets: a headline for a camera's name, the caption size
// for second lines and help texts, and the secondary (greyed) text colour.
namespace SettingsStyle {

QFont headline(const QWidget *widget);
QFont caption(const QWidget *widget);
// Greyed text, readable on the window's background.
QColor secondary(const QWidget *widget);
// The red of error lines.
QColor error();

// A plain-text label in the caption font and the given colour that wraps to as many lines as it
// needs (help texts, error lines).
QLabel *captionLabel(const QString &text, const QColor &colour, QWidget *parent = nullptr);

} // namespace SettingsStyle
} // namespace daze

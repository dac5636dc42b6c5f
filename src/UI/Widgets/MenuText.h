#pragma once

#include <QString>

namespace daze {

// A name from the user or a device as a menu or button title, shown as it stands: '&' would
// start a keyboard accelerator and a tab would split off a shortcut column.
inline QString menuText(QString name)
{
    name.replace(QLatin1Char('&'), QStringLiteral("&&"));
    name.replace(QLatin1Char('\t'), QLatin1Char(' '));
    return name;
}

} // namespace daze

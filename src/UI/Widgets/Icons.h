#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QSize>
#include <QStringList>
#include <QStringView>

namespace daze {

// The application's own symbols, drawn from small SVGs compiled into the program (icons.qrc),
// one table from symbol name ("mic.fill", "star") to picture. The freedesktop theme is not used:
// it is missing under a bare X server. Every symbol is a single-colour shape, drawn in the
// colour the caller asks for, at any size.
class Icons
{
public:
    Icons() = delete;

    // Whether the table has the symbol.
    static bool has(QStringView symbol);
    // Every symbol name, sorted.
    static QStringList symbols();

    // The symbol as an icon in `colour` (a paler shade when disabled); a null icon for a name
    // the table lacks.
    static QIcon icon(QStringView symbol, const QColor &colour = QColor(0x30, 0x30, 0x30));
    // The symbol drawn at `size` logical pixels for a screen of `devicePixelRatio`; a null
    // pixmap for a name the table lacks.
    static QPixmap pixmap(QStringView symbol, QSize size, const QColor &colour, qreal devicePixelRatio = 1);

    // The application's own icon, in its colours: the icon theme's "com.lumora.daze" when the
    // application is installed, otherwise the same picture compiled into the program.
    static QIcon applicationIcon();
};

} // namespace daze

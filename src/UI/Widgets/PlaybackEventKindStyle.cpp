/*
 * Maps each detection kind to a plural label, a display colour, a symbol name and a stacking
 * priority, each by a switch with one case per kind. The symbol names are entries of the Icons
 * table, and the priorities decide which kind is drawn on top and picked by a click where events
 * overlap. A value that matches no enumerator falls out of the switch and gets an empty string, an
 * invalid colour or priority 0.
 */
#include "UI/Widgets/PlaybackEventKindStyle.h"

namespace daze {

QString PlaybackEventKindStyle::label(PlaybackEvent::Kind kind)
{
    switch (kind) {
    case PlaybackEvent::Kind::person:
        return QStringLiteral("People");
    case PlaybackEvent::Kind::vehicle:
        return QStringLiteral("Vehicles");
    case PlaybackEvent::Kind::animal:
        return QStringLiteral("Animals");
    case PlaybackEvent::Kind::motion:
        return QStringLiteral("Motion");
    case PlaybackEvent::Kind::face:
        return QStringLiteral("Faces");
    case PlaybackEvent::Kind::package:
        return QStringLiteral("Packages");
    }
    // Only a value outside the enumeration reaches this line; its label is empty.
    return {};
}

QColor PlaybackEventKindStyle::colour(PlaybackEvent::Kind kind)
{
    switch (kind) {
    case PlaybackEvent::Kind::person:
        return QColor(0xff, 0x3b, 0x30); // red
    case PlaybackEvent::Kind::vehicle:
        return QColor(0xff, 0x95, 0x00); // orange
    case PlaybackEvent::Kind::animal:
        return QColor(0xaf, 0x52, 0xde); // purple
    case PlaybackEvent::Kind::motion:
        return QColor(0x8e, 0x8e, 0x93); // gray
    case PlaybackEvent::Kind::face:
    // Faces and packages share one colour, so only their label and symbol tell them apart.
    case PlaybackEvent::Kind::package:
        return QColor(0xff, 0x2d, 0x55); // pink
    }
    return {};
}

QString PlaybackEventKindStyle::symbol(PlaybackEvent::Kind kind)
{
    // Each name returned here is in the Icons table, so every kind draws a symbol; a name missing
    // from it would give a null icon or pixmap.
    switch (kind) {
    case PlaybackEvent::Kind::person:
        return QStringLiteral("figure.walk");
    case PlaybackEvent::Kind::vehicle:
        return QStringLiteral("car.fill");
    case PlaybackEvent::Kind::animal:
        return QStringLiteral("pawprint.fill");
    case PlaybackEvent::Kind::motion:
        return QStringLiteral("dot.radiowaves.left.and.right");
    case PlaybackEvent::Kind::face:
        return QStringLiteral("face.smiling");
    case PlaybackEvent::Kind::package:
        return QStringLiteral("shippingbox.fill");
    }
    return {};
}

int PlaybackEventKindStyle::drawingPriority(PlaybackEvent::Kind kind)
{
    switch (kind) {
    case PlaybackEvent::Kind::person:
        return 4;
    case PlaybackEvent::Kind::vehicle:
        return 3;
    case PlaybackEvent::Kind::animal:
        return 2;
    // Faces and packages tie at 1, so neither of them covers the other; motion is lowest, so any
    // other kind is drawn over it.
    case PlaybackEvent::Kind::face:
    case PlaybackEvent::Kind::package:
        return 1;
    case PlaybackEvent::Kind::motion:
        return 0;
    }
    return 0;
}

} // namespace daze

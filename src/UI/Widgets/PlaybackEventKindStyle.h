#pragma once

#include "Model/PlaybackEvent.h"

#include <QColor>
#include <QString>

namespace daze {

// How a detection kind looks wherever recorded events are shown: its plural label, its colour
// and its symbol (a name in Icons), and which kind wins where two overlap.
struct PlaybackEventKindStyle
{
    // "People", "Vehicles", "Animals", "Motion", "Faces", "Packages".
    static QString label(PlaybackEvent::Kind kind);
    static QColor colour(PlaybackEvent::Kind kind);
    static QString symbol(PlaybackEvent::Kind kind);
    // Higher is painted on top and picked first by a click: person 4, vehicle 3, animal 2,
    // face and package 1, motion 0.
    static int drawingPriority(PlaybackEvent::Kind kind);
};

} // namespace daze

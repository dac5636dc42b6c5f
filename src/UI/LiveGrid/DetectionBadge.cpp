/*
 * Builds the detection badge's look from a set of event kinds. It shows one symbol per kind and
 * lists the names in the tooltip, both in the kinds' declared order. The red fill's opacity
 * depends on whether motion is the only kind present.
 */
#include "UI/LiveGrid/DetectionBadge.h"

#include "UI/LiveGrid/TileStyle.h"
#include "UI/Widgets/PlaybackEventKindStyle.h"

namespace daze {

DetectionBadge::DetectionBadge(QWidget *parent)
    : CapsuleLabel(parent)
{
    setTextFont(TileStyle::caption(this, QFont::DemiBold));
    setSpacing(3);
}

QString DetectionBadge::symbol(PlaybackEvent::Kind kind)
{
    return PlaybackEventKindStyle::symbol(kind);
}

void DetectionBadge::setKinds(const DetectionMonitor::Kinds &kinds)
{
    // The set is stored exactly as given, so kinds() returns it even when it is empty.
    m_kinds = kinds;
    QStringList symbols;
    QStringList names;
    // The declared order, whatever order the set keeps.
    for (PlaybackEvent::Kind kind : kAllPlaybackEventKinds) {
        if (!kinds.contains(kind))
            continue;
        symbols.append(symbol(kind));
        names.append(rawValue(kind));
    }
    setSymbols(symbols);
    // Anything seen besides motion is worth the strong colour.
    const bool onlyMotion = kinds.size() == 1 && kinds.contains(PlaybackEvent::Kind::motion);
    setFill(TileStyle::withOpacity(TileStyle::red(), onlyMotion ? 0.45 : 0.8));
    // An empty set clears the tooltip rather than showing the prefix with no names after it.
    setToolTip(names.isEmpty() ? QString()
                               : TileStyle::plainToolTip(QStringLiteral("Detected now: ")
                                                         + names.join(QStringLiteral(", "))));
}

} // namespace daze

#include "UI/LiveGrid/DetectionBadge.h"

#include "UI/LiveGrid/TileStyle.h"

namespace daze {

DetectionBadge::DetectionBadge(QWidget *parent)
    : CapsuleLabel(parent)
{
    setTextFont(TileStyle::caption(this, QFont::DemiBold));
    setSpacing(3);
}

QString DetectionBadge::symbol(PlaybackEvent::Kind kind)
{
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

void DetectionBadge::setKinds(const DetectionMonitor::Kinds &kinds)
{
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
    setToolTip(names.isEmpty() ? QString()
                               : TileStyle::plainToolTip(QStringLiteral("Detected now: ")
                                                         + names.join(QStringLiteral(", "))));
}

} // namespace daze

#pragma once

#include "App/DetectionMonitor.h"
#include "UI/Widgets/CapsuleLabel.h"

namespace daze {

// What the detection monitor reports going on at a camera right now: one symbol per kind, in
// the kinds' declared order, on a red capsule (faint when only motion is going on).
class DetectionBadge : public CapsuleLabel
{
    Q_OBJECT

public:
    explicit DetectionBadge(QWidget *parent = nullptr);

    // An empty set hides nothing by itself: the tile shows the badge only for a non-empty one.
    void setKinds(const DetectionMonitor::Kinds &kinds);
    const DetectionMonitor::Kinds &kinds() const { return m_kinds; }

    // The symbol of each kind, as the badge shows it.
    static QString symbol(PlaybackEvent::Kind kind);

private:
    DetectionMonitor::Kinds m_kinds;
};

} // namespace daze

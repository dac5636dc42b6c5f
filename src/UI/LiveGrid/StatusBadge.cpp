#include "UI/LiveGrid/StatusBadge.h"

#include "UI/LiveGrid/TileStyle.h"

namespace daze {

StatusBadge::StatusBadge(QWidget *parent)
    : CapsuleLabel(parent)
{
    setTextFont(TileStyle::caption2(this));
    setSpacing(4);
    m_status = SourceStatus::error({}); // differs from every status, so the first set draws
    setStatus(SourceStatus::idle());
}

void StatusBadge::setStatus(const SourceStatus &status)
{
    if (status == m_status)
        return;
    m_status = status;
    setDot(TileStyle::badgeColour(status.badgeColour()));
    setText(status.badgeWord());
    // The error's message comes from the camera or the network: shown as it stands.
    setToolTip(status.isError() ? TileStyle::plainToolTip(status.errorText()) : QString());
}

} // namespace daze

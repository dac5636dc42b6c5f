#pragma once

#include "Streaming/SourceStatus.h"
#include "UI/Widgets/CapsuleLabel.h"

namespace daze {

// The connection status of a tile's source: a coloured dot and the status word; an error's
// message is its tooltip.
class StatusBadge : public CapsuleLabel
{
    Q_OBJECT

public:
    explicit StatusBadge(QWidget *parent = nullptr);

    void setStatus(const SourceStatus &status);
    const SourceStatus &status() const { return m_status; }

private:
    SourceStatus m_status;
};

} // namespace daze

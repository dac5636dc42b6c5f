#include "Protocols/RTP/AccessUnitAssembler.h"

#include "Protocols/RTP/AnnexB.h"

namespace daze {

void AccessUnitAssembler::append(const QList<QByteArray> &units)
{
    for (const QByteArray &unit : units)
        append(unit);
}

void AccessUnitAssembler::append(QByteArray unit)
{
    if (m_pending.size() >= AnnexB::kMaxAccessUnitUnits
        || m_pendingBytes + unit.size() > AnnexB::kMaxAccessUnitBytes) {
        ++m_droppedUnits;
        return;
    }
    m_pendingBytes += unit.size();
    m_pending.append(std::move(unit));
}

std::optional<QList<QByteArray>> AccessUnitAssembler::close(bool marker)
{
    if (!marker || m_pending.isEmpty())
        return std::nullopt;
    m_pendingBytes = 0;
    return std::exchange(m_pending, QList<QByteArray>());
}

} // namespace daze

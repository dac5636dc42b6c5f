/*
 * Keeps the pending picture's units and byte count within AnnexB's caps, and notes whether a slice
 * has arrived; push uses that note to decide when a timestamp change closes the picture.
 */
#include "Protocols/RTP/AccessUnitAssembler.h"

#include "Protocols/RTP/AnnexB.h"

namespace daze {

void AccessUnitAssembler::append(const QByteArray &unit)
{
    if (m_pending.size() >= AnnexB::kMaxAccessUnitUnits
        || m_pendingBytes + unit.size() > AnnexB::kMaxAccessUnitBytes) {
        ++m_droppedUnits;
        return;
    }
    m_pendingBytes += unit.size();
    m_holdsSlice = m_holdsSlice || m_isSlice(unit);
    m_pending.append(unit);
}

AccessUnitAssembler::Picture AccessUnitAssembler::closePending()
{
    // The counters restart with the new picture, but m_timestamp is kept so the next push compares
    // against it.
    m_pendingBytes = 0;
    m_holdsSlice = false;
    return Picture { std::exchange(m_pending, QList<QByteArray>()), m_timestamp };
}

} // namespace daze

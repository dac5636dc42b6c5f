#pragma once

#include <QByteArray>
#include <QList>

#include <optional>

namespace daze {

// Collects the Annex B units of one picture between RTP marker bits. Only the marker closes
// a picture: a change of RTP timestamp without a marker does not, so a lost marker packet
// merges two pictures into one.
class AccessUnitAssembler
{
public:
    // Adds units to the picture being collected. A unit that would take the picture past
    // AnnexB's caps is dropped, so a stream that never sets the marker cannot grow us.
    void append(const QList<QByteArray> &units);
    void append(QByteArray unit);

    // On a marker packet with units pending: the picture's units, leaving none pending.
    // Otherwise nothing.
    std::optional<QList<QByteArray>> close(bool marker);

    const QList<QByteArray> &pending() const { return m_pending; }
    // Units dropped at the caps so far.
    qint64 droppedUnits() const { return m_droppedUnits; }

private:
    QList<QByteArray> m_pending;
    qsizetype m_pendingBytes = 0;
    qint64 m_droppedUnits = 0;
};

} // namespace daze

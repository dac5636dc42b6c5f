#pragma once

#include <QByteArray>
#include <QList>

namespace daze {

// RTP payload format for HEVC (RFC 7798), the subset cameras send: single NAL unit packets,
// aggregation packets and fragmentation units, all without DONL (sprop-max-don-diff 0).
// PACI and reserved types are ignored. Output and caller contract as H264Depacketizer.
class HEVCDepacketizer
{
public:
    QList<QByteArray> depacketize(const QByteArray &rtpPayload);
    void depacketize(const QByteArray &rtpPayload, QList<QByteArray> &units);

    bool isAssemblingFU() const { return m_assemblingFU; }

private:
    void takeFragment(const QByteArray &payload, QList<QByteArray> &units);

    // Start code, the rebuilt two-byte NAL header, then the fragments so far.
    QByteArray m_fuBuffer;
    bool m_assemblingFU = false;
};

} // namespace daze

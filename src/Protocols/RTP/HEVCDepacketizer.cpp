#include "Protocols/RTP/HEVCDepacketizer.h"

#include "Protocols/RTP/AnnexB.h"

namespace daze {

namespace {

enum : unsigned char { kAggregationPacket = 48, kFragmentationUnit = 49 };
constexpr unsigned char kFUStart = 0x80;
constexpr unsigned char kFUEnd = 0x40;

QByteArray withStartCode(const char *data, qsizetype size)
{
    QByteArray unit;
    unit.reserve(AnnexB::kStartCodeSize + size);
    unit.append(AnnexB::kStartCode, AnnexB::kStartCodeSize);
    unit.append(data, size);
    return unit;
}

} // namespace

QList<QByteArray> HEVCDepacketizer::depacketize(const QByteArray &rtpPayload)
{
    QList<QByteArray> units;
    depacketize(rtpPayload, units);
    return units;
}

void HEVCDepacketizer::depacketize(const QByteArray &rtpPayload, QList<QByteArray> &units)
{
    const qsizetype size = rtpPayload.size();
    if (size < 2)
        return;
    const auto *p = reinterpret_cast<const unsigned char *>(rtpPayload.constData());
    const unsigned char type = (p[0] >> 1) & 0x3F;

    if (type <= 47) {
        // RFC 7798 4.4.1: single NAL unit packet.
        if (size <= AnnexB::kMaxUnitBytes)
            units.append(withStartCode(rtpPayload.constData(), size));
        return;
    }
    if (type == kAggregationPacket) {
        // RFC 7798 4.4.2: after the two-byte payload header, 16-bit size and unit, repeated.
        qsizetype offset = 2;
        while (offset + 2 <= size) {
            const qsizetype unitSize = qsizetype(p[offset]) << 8 | p[offset + 1];
            if (unitSize == 0 || offset + 2 + unitSize > size)
                break;
            units.append(withStartCode(rtpPayload.constData() + offset + 2, unitSize));
            offset += 2 + unitSize;
        }
        return;
    }
    if (type == kFragmentationUnit) {
        takeFragment(rtpPayload, units);
        return;
    }
    // 50 PACI and the reserved types 51 to 63.
}

void HEVCDepacketizer::takeFragment(const QByteArray &payload, QList<QByteArray> &units)
{
    // RFC 7798 4.4.3: payload header (2), FU header (1), fragment.
    if (payload.size() < 3)
        return;
    const auto *p = reinterpret_cast<const unsigned char *>(payload.constData());
    const unsigned char header = p[2];
    const char *fragment = payload.constData() + 3;
    const qsizetype fragmentSize = payload.size() - 3;

    if (header & kFUStart) {
        // The unit's header: F bit and the layer id's top bit from the payload header, the
        // type from the FU header; the second byte (layer id rest, temporal id) unchanged.
        m_fuBuffer.clear();
        m_fuBuffer.append(AnnexB::kStartCode, AnnexB::kStartCodeSize);
        m_fuBuffer.append(char((p[0] & 0x81) | ((header & 0x3F) << 1)));
        m_fuBuffer.append(char(p[1]));
        m_assemblingFU = true;
    } else if (!m_assemblingFU) {
        return;
    }

    if (m_fuBuffer.size() - AnnexB::kStartCodeSize + fragmentSize > AnnexB::kMaxUnitBytes) {
        m_fuBuffer.clear();
        m_assemblingFU = false;
        return;
    }
    m_fuBuffer.append(fragment, fragmentSize);

    if (header & kFUEnd) {
        m_assemblingFU = false;
        units.append(std::exchange(m_fuBuffer, QByteArray()));
    }
}

} // namespace daze

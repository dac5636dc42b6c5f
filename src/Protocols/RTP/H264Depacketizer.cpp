#include "Protocols/RTP/H264Depacketizer.h"

#include "Protocols/RTP/AnnexB.h"

namespace daze {

namespace {

enum : unsigned char { kSTAPA = 24, kFUA = 28 };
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

QList<QByteArray> H264Depacketizer::depacketize(const QByteArray &rtpPayload)
{
    QList<QByteArray> units;
    depacketize(rtpPayload, units);
    return units;
}

void H264Depacketizer::depacketize(const QByteArray &rtpPayload, QList<QByteArray> &units)
{
    if (rtpPayload.isEmpty())
        return;
    const auto *p = reinterpret_cast<const unsigned char *>(rtpPayload.constData());
    const qsizetype size = rtpPayload.size();
    const unsigned char type = p[0] & 0x1F;

    if (type >= 1 && type <= 23) {
        // RFC 6184 5.6: single NAL unit packet, the payload is the unit.
        if (size <= AnnexB::kMaxUnitBytes)
            units.append(withStartCode(rtpPayload.constData(), size));
        return;
    }
    if (type == kSTAPA) {
        // RFC 6184 5.7.1: 16-bit size, unit, repeated. A zero or overlong size ends the packet;
        // what came before it stands.
        qsizetype offset = 1;
        while (offset + 2 <= size) {
            const qsizetype unitSize = qsizetype(p[offset]) << 8 | p[offset + 1];
            if (unitSize == 0 || offset + 2 + unitSize > size)
                break;
            units.append(withStartCode(rtpPayload.constData() + offset + 2, unitSize));
            offset += 2 + unitSize;
        }
        return;
    }
    if (type == kFUA) {
        takeFragment(rtpPayload, units);
        return;
    }
    // 0, 25 STAP-B, 26 MTAP16, 27 MTAP24, 29 FU-B, 30, 31: not sent by the devices we serve.
}

void H264Depacketizer::takeFragment(const QByteArray &payload, QList<QByteArray> &units)
{
    // RFC 6184 5.8: FU indicator, FU header, fragment.
    if (payload.size() < 2)
        return;
    const auto *p = reinterpret_cast<const unsigned char *>(payload.constData());
    const unsigned char indicator = p[0];
    const unsigned char header = p[1];
    const char *fragment = payload.constData() + 2;
    const qsizetype fragmentSize = payload.size() - 2;

    if (header & kFUStart) {
        // The unit's own header: F and NRI from the indicator, the type from the FU header.
        // A start fragment discards any unfinished unit.
        m_fuBuffer.clear();
        m_fuBuffer.append(AnnexB::kStartCode, AnnexB::kStartCodeSize);
        m_fuBuffer.append(char((indicator & 0xE0) | (header & 0x1F)));
        m_assemblingFU = true;
    } else if (!m_assemblingFU) {
        // Its start fragment was lost: nothing can be rebuilt until the next one.
        return;
    }

    if (m_fuBuffer.size() - AnnexB::kStartCodeSize + fragmentSize > AnnexB::kMaxUnitBytes) {
        // A peer that never ends its unit must not grow us without bound: drop the unit.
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

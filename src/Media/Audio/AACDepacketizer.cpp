#include "Media/Audio/AACDepacketizer.h"

#include <utility>
#include <vector>

namespace daze {

namespace {

// Reads big-endian bit fields (most significant bit first) out of a byte range.
class BitReader
{
public:
    BitReader(const unsigned char *data, qint64 bitCount)
        : m_data(data)
        , m_bitCount(bitCount)
    { }

    bool canRead(int bits) const { return m_position + bits <= m_bitCount; }
    // At most 32 bits; the caller checked canRead().
    std::uint64_t read(int bits)
    {
        std::uint64_t value = 0;
        for (int i = 0; i < bits; ++i, ++m_position) {
            const int bit = (m_data[m_position >> 3] >> (7 - (m_position & 7))) & 1;
            value = (value << 1) | std::uint64_t(bit);
        }
        return value;
    }
    void skip(int bits) { m_position += bits; }

private:
    const unsigned char *m_data;
    qint64 m_bitCount;
    qint64 m_position = 0;
};

} // namespace

AACDepacketizer::AACDepacketizer(AACConfig config)
    : m_config(std::move(config))
{ }

void AACDepacketizer::resetFragment()
{
    m_fragment.clear();
    m_fragmentSize = 0;
}

QList<QByteArray> AACDepacketizer::feed(const QByteArray &payload, bool marker, std::uint32_t timestamp)
{
    if (payload.size() < 2)
        return {};
    const auto *bytes = reinterpret_cast<const unsigned char *>(payload.constData());

    // RFC 3640 section 3.2.1: a 16-bit AU-headers-length in bits, then the headers padded to
    // whole bytes, then the AU data.
    const qint64 headerBits = (qint64(bytes[0]) << 8) | bytes[1];
    const qint64 headerBytes = (headerBits + 7) / 8;
    if (payload.size() < 2 + headerBytes)
        return {};
    const char *data = payload.constData() + 2 + headerBytes;
    const qsizetype dataSize = payload.size() - 2 - headerBytes;

    if (isCollecting()) {
        if (timestamp == m_fragmentTimestamp)
            return collect(data, dataSize, marker); // continuation: its AU headers are ignored
        resetFragment(); // the rest of the previous unit was lost
    }

    // Section 3.2.1.1: AU-size, then AU-index for the first header and AU-index-delta for
    // the later ones (their values are not needed in order). Reading stops once the sizes
    // can no longer all be cut from the data, since cutting stops there anyway.
    BitReader reader(bytes + 2, headerBits);
    std::vector<qint64> sizes;
    qint64 total = 0;
    while (reader.canRead(m_config.sizeLength)) {
        const auto size = qint64(reader.read(m_config.sizeLength));
        sizes.push_back(size);
        total += size;
        reader.skip(sizes.size() == 1 ? m_config.indexLength : m_config.indexDeltaLength);
        if (sizes.size() >= 2 && (size <= 0 || total > dataSize))
            break;
    }
    if (sizes.empty())
        return {};

    // Section 3.2.3: a single AU larger than the packet is fragmented over several packets.
    if (sizes.size() == 1 && sizes.front() > dataSize) {
        if (sizes.front() > kMaxAccessUnitBytes)
            return {};
        m_fragmentSize = qsizetype(sizes.front());
        m_fragmentTimestamp = timestamp;
        return collect(data, dataSize, marker);
    }

    QList<QByteArray> units;
    qsizetype offset = 0;
    for (const qint64 size : sizes) {
        if (size <= 0 || size > dataSize - offset)
            break;
        units.append(QByteArray(data + offset, qsizetype(size)));
        offset += qsizetype(size);
    }
    return units;
}

QList<QByteArray> AACDepacketizer::collect(const char *data, qsizetype size, bool marker)
{
    // Bytes beyond the announced size belong to no unit and are not kept.
    m_fragment.append(data, std::min(size, m_fragmentSize - std::min(m_fragment.size(), m_fragmentSize)));
    if (!marker && m_fragment.size() < m_fragmentSize)
        return {};
    QList<QByteArray> units;
    if (m_fragment.size() >= m_fragmentSize && m_fragmentSize >= 1)
        units.append(m_fragment.left(m_fragmentSize));
    resetFragment();
    return units; // at the marker a short unit is dropped: a middle fragment was lost
}

} // namespace daze

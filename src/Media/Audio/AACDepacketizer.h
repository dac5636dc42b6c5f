#pragma once

#include "Media/Audio/AudioFormat.h"

#include <QByteArray>
#include <QList>

#include <cstdint>

namespace daze {

// Splits RTP payloads of MPEG-4 AAC in the AAC-hbr mode of RFC 3640 into raw access units
// (no ADTS headers). Only AU-size and AU-index/index-delta header fields are read; streams
// that also send CTS/DTS deltas or random-access flags are not supported. Pure: one per
// player, used from one thread.
class AACDepacketizer
{
public:
    // Larger than any AAC access unit: ISO/IEC 14496-3 4.5.3.1 bounds a raw data block at
    // 6144 bits per channel, i.e. 6144 bytes for 8 channels. An announced fragmented unit
    // above this is refused, so a peer cannot make us collect without bound.
    static constexpr qsizetype kMaxAccessUnitBytes = 8192;

    explicit AACDepacketizer(AACConfig config);

    // One RTP payload with its marker bit and RTP timestamp; the complete access units found,
    // in order, possibly none. Never fails. A unit being collected from several packets is
    // dropped when a packet of another timestamp arrives (RFC 3640 section 3.2.3: all
    // fragments of one unit share the timestamp), so a lost last fragment cannot be completed
    // with the next unit's bytes.
    QList<QByteArray> feed(const QByteArray &payload, bool marker, std::uint32_t timestamp);

    bool isCollecting() const { return m_fragmentSize > 0; }
    const AACConfig &config() const { return m_config; }

private:
    QList<QByteArray> collect(const char *data, qsizetype size, bool marker);
    void resetFragment();

    AACConfig m_config;
    QByteArray m_fragment; // the unit being collected
    qsizetype m_fragmentSize = 0; // its announced size; 0 when none is collected
    std::uint32_t m_fragmentTimestamp = 0;
};

} // namespace daze

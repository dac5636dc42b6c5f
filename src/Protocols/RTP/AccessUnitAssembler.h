#pragma once

#include <QByteArray>
#include <QList>

#include <cstdint>
#include <optional>
#include <utility>

namespace daze {

// Collects the Annex B units of one picture. A picture ends at the RTP marker bit, or where
// its RTP timestamp ends: every packet of a picture carries the picture's timestamp (RFC 6184
// section 5.1, RFC 7798 section 4.1), and senders exist that leave the marker off a picture's
// last packet (VLC's HEVC output does, once per clip loop), which would merge two pictures
// and cost the decoder the key frame. A timestamp change closes the pending picture only when
// it already holds a slice, so parameter sets and SEI that a camera sends ahead under another
// timestamp stay with the picture they precede.
class AccessUnitAssembler
{
public:
    // Whether an Annex B unit (with its start code) is a slice of the codec.
    using IsSlice = bool (*)(const QByteArray &annexBUnit);

    struct Picture
    {
        QList<QByteArray> units;
        // The RTP timestamp of the picture's last packet; none when the packets carried none.
        std::optional<std::uint32_t> timestamp;
    };

    explicit AccessUnitAssembler(IsSlice isSlice)
        : m_isSlice(isSlice)
    { }

    // Takes one packet's units, its marker bit and its RTP timestamp (none where the transport
    // has no timestamp: then only the marker ends a picture). Hands `take` each picture the
    // packet closes, in order: the picture pending under an earlier timestamp, then, on a
    // marker, the picture this packet ends. A unit that would take the picture past AnnexB's
    // caps is dropped, so a stream that never ends a picture cannot grow us.
    template<typename Take>
    void push(const QList<QByteArray> &units, bool marker, std::optional<std::uint32_t> timestamp,
              Take &&take)
    {
        if (timestamp && m_timestamp && *timestamp != *m_timestamp && m_holdsSlice)
            take(closePending());
        m_timestamp = timestamp;
        for (const QByteArray &unit : units)
            append(unit);
        if (marker && !m_pending.isEmpty())
            take(closePending());
    }

    const QList<QByteArray> &pending() const { return m_pending; }
    // Units dropped at the caps so far.
    qint64 droppedUnits() const { return m_droppedUnits; }

private:
    void append(const QByteArray &unit);
    Picture closePending();

    IsSlice m_isSlice;
    QList<QByteArray> m_pending;
    qsizetype m_pendingBytes = 0;
    bool m_holdsSlice = false; // m_pending holds a slice
    std::optional<std::uint32_t> m_timestamp; // of the last packet taken
    qint64 m_droppedUnits = 0;
};

} // namespace daze

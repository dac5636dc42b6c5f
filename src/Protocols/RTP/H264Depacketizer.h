#pragma once

#include <QByteArray>
#include <QList>

namespace daze {

// RTP payload format for H.264 (RFC 6184), the subset cameras send: single NAL unit packets,
// STAP-A and FU-A. Turns each payload back into Annex B units (four-byte start code + unit).
// Picture boundaries are not its business: the caller closes a picture on the RTP marker.
// Everything else (STAP-B, MTAP, FU-B, reserved types) is ignored without a trace.
class H264Depacketizer
{
public:
    // The complete units found in this payload: none, one or several.
    QList<QByteArray> depacketize(const QByteArray &rtpPayload);
    // The same, appended to `units` (lets the caller reuse one list across packets).
    void depacketize(const QByteArray &rtpPayload, QList<QByteArray> &units);

    // A start fragment was taken and its end fragment not yet.
    bool isAssemblingFU() const { return m_assemblingFU; }

private:
    void takeFragment(const QByteArray &payload, QList<QByteArray> &units);

    // Start code, the rebuilt NAL header, then the fragments so far: the unit is handed on
    // as it stands when its end fragment arrives, without another copy.
    QByteArray m_fuBuffer;
    bool m_assemblingFU = false;
};

} // namespace daze

#pragma once

#include "Protocols/NVR/NVRFrame.h"

#include <QByteArray>
#include <QByteArrayView>

#include <variant>

namespace daze {

// The bytes of one NVR connection that have been read and not yet handed out, and the rule
// for when to read more. Pure: the connection client owns the socket and asks this.
//
// Reading stops once kStopThreshold bytes are buffered, so a consumer that falls behind lets
// the kernel's TCP window push back on the recorder, and starts again when a take leaves fewer
// than kResumeThreshold (the gap avoids a stop and start per frame). A front frame bigger than
// the stop threshold would never complete that way, so reading goes on while the front frame
// still needs bytes; its size is bounded by NVRFrame::kMaxPayloadLength.
class NVRFrameAccumulator
{
public:
    static constexpr qsizetype kReadChunk = 64 * 1024;
    static constexpr qsizetype kStopThreshold = 2 * 1024 * 1024;
    static constexpr qsizetype kResumeThreshold = 512 * 1024;

    struct NeedMore
    {
    };
    using Next = std::variant<NVRFrame, NeedMore, NVRFrame::ParseError>;

    void append(QByteArrayView bytes);
    // The front frame, removed; NeedMore while it is incomplete; the parse error when the
    // front bytes can never become a frame (nothing is removed then).
    Next take();

    qsizetype buffered() const { return m_bytes.size() - m_offset; }
    // Whether the front frame's header is readable and announces more than is buffered.
    bool frontFrameIncomplete() const;
    // Whether a reader that is running may read again now.
    bool mayKeepReading() const { return buffered() < m_stopAt || frontFrameIncomplete(); }
    // Whether a reader that stopped should start again.
    bool shouldResume() const { return buffered() < m_resumeBelow || frontFrameIncomplete(); }
    // A smaller stop than kStopThreshold (resuming below a quarter of it), for a stream whose
    // consumer wants little on the way.
    void setStopThreshold(qsizetype bytes)
    {
        m_stopAt = bytes;
        m_resumeBelow = bytes / 4;
    }

private:
    QByteArrayView front() const { return QByteArrayView(m_bytes).sliced(m_offset); }

    QByteArray m_bytes;
    qsizetype m_offset = 0;
    qsizetype m_stopAt = kStopThreshold;
    qsizetype m_resumeBelow = kResumeThreshold;
};

} // namespace daze

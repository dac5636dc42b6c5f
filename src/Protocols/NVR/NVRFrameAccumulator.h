#pragma once

#include "Protocols/NVR/NVRFrame.h"

#include <QByteArray>
#include <QByteArrayView>

#include <functional>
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
    // A recording played at 32x is tens of megabytes a second: fewer, larger reads keep the
    // main thread's share of it down.
    static constexpr qsizetype kReadChunk = 256 * 1024;
    static constexpr qsizetype kStopThreshold = 2 * 1024 * 1024;
    static constexpr qsizetype kResumeThreshold = 512 * 1024;

    struct NeedMore
    {
    };
    using Next = std::variant<NVRFrame, NeedMore, NVRFrame::ParseError>;

    // Whether a reader wants a frame, told from its bytes as received (header and body). A
    // frame it does not want is passed over where it lies, never copied out.
    using Wanted = std::function<bool(QByteArrayView frame)>;

    void append(QByteArrayView bytes);
    // Appends what `read` writes into room for at most `most` bytes at the end of the buffer
    // (one copy fewer than append() of a chunk read elsewhere); `read` returns how many bytes it
    // wrote, zero or less for none. Returns that count.
    qsizetype appendFrom(qsizetype most, const std::function<qsizetype(char *into, qsizetype most)> &read);
    // The front frame that the wanted rule (if any) takes, removed with every unwanted frame
    // before it; NeedMore while the front frame is incomplete; the parse error when the front
    // bytes can never become a frame (nothing more is removed then).
    Next take();
    void setWanted(Wanted wanted) { m_wanted = std::move(wanted); }

    qsizetype buffered() const { return m_bytes.size() - m_offset; }
    // How often the buffer took new storage. Each is a fresh block of up to megabytes whose
    // pages fault in as the next read fills them, on the reading thread.
    int allocations() const { return m_allocations; }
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
    void dropHandedOut();
    void resizeCounted(qsizetype size);

    Wanted m_wanted;
    QByteArray m_bytes;
    qsizetype m_offset = 0;
    qsizetype m_stopAt = kStopThreshold;
    qsizetype m_resumeBelow = kResumeThreshold;
    int m_allocations = 0;
};

} // namespace daze

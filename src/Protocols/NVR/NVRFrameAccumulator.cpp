#include "Protocols/NVR/NVRFrameAccumulator.h"

#include <algorithm>

namespace daze {

void NVRFrameAccumulator::dropHandedOut()
{
    // Drop what was handed out once it outweighs what is left, so a long stream costs one
    // move per buffer's worth of frames rather than one per frame.
    if (m_offset > 0 && m_offset >= buffered()) {
        m_bytes.remove(0, m_offset);
        m_offset = 0;
    }
}

void NVRFrameAccumulator::append(QByteArrayView bytes)
{
    dropHandedOut();
    m_bytes.append(bytes);
}

qsizetype NVRFrameAccumulator::appendFrom(qsizetype most,
                                          const std::function<qsizetype(char *into, qsizetype most)> &read)
{
    dropHandedOut();
    const qsizetype before = m_bytes.size();
    m_bytes.resize(before + most);
    const qsizetype got = std::clamp<qsizetype>(read(m_bytes.data() + before, most), 0, most);
    m_bytes.truncate(before + got);
    return got;
}

NVRFrameAccumulator::Next NVRFrameAccumulator::take()
{
    if (m_wanted) {
        for (;;) {
            const auto measured = NVRFrame::measure(front());
            const qsizetype *size = std::get_if<qsizetype>(&measured);
            if (!size || m_wanted(front().first(*size)))
                break;
            m_offset += *size;
        }
        if (m_offset == m_bytes.size()) {
            m_bytes.truncate(0);
            m_offset = 0;
        }
    }
    auto parsed = NVRFrame::parse(front());
    if (auto *error = std::get_if<NVRFrame::ParseError>(&parsed)) {
        if (NVRFrame::isPermanent(*error))
            return *error;
        return NeedMore {};
    }
    NVRFrame frame = std::move(std::get<NVRFrame>(parsed));
    m_offset += frame.wireSize();
    if (m_offset == m_bytes.size()) {
        m_bytes.truncate(0); // keeps the capacity for the next read
        m_offset = 0;
    }
    return frame;
}

bool NVRFrameAccumulator::frontFrameIncomplete() const
{
    auto parsed = NVRFrame::parse(front());
    auto *error = std::get_if<NVRFrame::ParseError>(&parsed);
    return error && *error == NVRFrame::ParseError::incompleteBody;
}

} // namespace daze

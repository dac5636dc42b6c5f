#include "Protocols/NVR/NVRFrameAccumulator.h"

namespace daze {

void NVRFrameAccumulator::append(QByteArrayView bytes)
{
    // Drop what was handed out once it outweighs what is left, so a long stream costs one
    // move per buffer's worth of frames rather than one per frame.
    if (m_offset > 0 && m_offset >= buffered()) {
        m_bytes.remove(0, m_offset);
        m_offset = 0;
    }
    m_bytes.append(bytes);
}

NVRFrameAccumulator::Next NVRFrameAccumulator::take()
{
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

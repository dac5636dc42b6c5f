#include "Protocols/NVR/NVRFrameAccumulator.h"

#include <algorithm>
#include <cstring>

namespace daze {

void NVRFrameAccumulator::dropHandedOut()
{
    // Drop what was handed out once it outweighs what is left, so a long stream costs one
    // move per buffer's worth of frames rather than one per frame.
    if (m_offset > 0 && m_offset >= buffered()) {
        // Moved within the storage: QByteArray::remove() from the front only moves where the
        // data begins, so the next read's room at the end ran out and took new storage, a
        // fresh block whose pages faulted in on the main thread, nearly every read at 32x.
        const qsizetype left = buffered();
        char *bytes = m_bytes.data();
        std::memmove(bytes, bytes + m_offset, std::size_t(left));
        m_bytes.truncate(left);
        m_offset = 0;
    }
}

void NVRFrameAccumulator::resizeCounted(qsizetype size)
{
    const void *storage = m_bytes.data_ptr().d_ptr();
    m_bytes.resize(size);
    if (m_bytes.data_ptr().d_ptr() != storage)
        ++m_allocations;
}

void NVRFrameAccumulator::append(QByteArrayView bytes)
{
    dropHandedOut();
    const qsizetype before = m_bytes.size();
    resizeCounted(before + bytes.size());
    std::copy_n(bytes.data(), bytes.size(), m_bytes.data() + before);
}

qsizetype NVRFrameAccumulator::appendFrom(qsizetype most,
                                          const std::function<qsizetype(char *into, qsizetype most)> &read)
{
    dropHandedOut();
    const qsizetype before = m_bytes.size();
    resizeCounted(before + most);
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

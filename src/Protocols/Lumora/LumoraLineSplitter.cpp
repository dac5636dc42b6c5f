#include "Protocols/Lumora/LumoraLineSplitter.h"

namespace daze {

bool LumoraLineSplitter::feed(QByteArrayView bytes, QStringList &lines)
{
    if (m_failed)
        return false;
    while (!bytes.isEmpty()) {
        const qsizetype end = bytes.indexOf('\n');
        const QByteArrayView piece = end < 0 ? bytes : bytes.first(end);
        // One more byte is allowed for a CR that the LF will take away.
        if (m_buffer.size() + piece.size() > kMaxLineLength + 1) {
            m_failed = true;
            m_buffer.clear();
            return false;
        }
        m_buffer.append(piece);
        if (end < 0)
            break;
        if (m_buffer.endsWith('\r'))
            m_buffer.chop(1);
        else if (m_buffer.size() > kMaxLineLength) {
            m_failed = true;
            m_buffer.clear();
            return false;
        }
        lines.append(QString::fromUtf8(m_buffer));
        m_buffer.resize(0); // keeps the capacity
        bytes = bytes.sliced(end + 1);
    }
    return true;
}

} // namespace daze

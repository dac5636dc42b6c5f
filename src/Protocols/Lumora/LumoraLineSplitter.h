#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace daze {

// Cuts a byte stream into text lines: LF ends a line and one CR right before it is dropped;
// bytes are decoded as UTF-8 only once a line is complete, invalid sequences becoming U+FFFD;
// empty lines are kept; bytes after the last LF are never a line. The buffer is reused.
//
// A line longer than kMaxLineLength bytes (its line end not counted) is refused: feed() returns
// false and the splitter stays failed, so one endless line cannot eat the memory.
class LumoraLineSplitter
{
public:
    static constexpr qsizetype kMaxLineLength = 1024 * 1024;

    // Appends the complete lines found in `bytes` to `lines`; false once the stream is refused.
    bool feed(QByteArrayView bytes, QStringList &lines);
    bool failed() const { return m_failed; }
    // Bytes waiting for their LF.
    qsizetype pending() const { return m_buffer.size(); }

private:
    QByteArray m_buffer;
    bool m_failed = false;
};

} // namespace daze

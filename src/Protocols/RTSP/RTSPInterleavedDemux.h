#pragma once

#include "Protocols/RTSP/RTSPResponse.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <cstdint>
#include <optional>
#include <variant>

namespace daze {

// Splits the bytes of one RTSP connection into interleaved binary frames (RFC 2326 section
// 10.12) and complete RTSP answers. Pure: bytes in, chunks out, no sockets or timers, and the
// chunks do not depend on how the bytes were cut into reads.
//
// A "$" starts a frame only where a message may start: a "$" inside an answer's head or body
// is text. An answer is its head, the blank line and Content-Length bytes of body. Requests
// from the server (RFC 2326 section 10 lets a server send them) are read and skipped. A
// message that is neither answer nor request, a head over 64 KiB or a body over 16 MiB fails
// the stream for good: nothing after it can be framed any more.
class RTSPInterleavedDemux
{
public:
    static constexpr qsizetype kMaxHeadBytes = 64 * 1024;
    static constexpr qsizetype kMaxBodyBytes = 16 * 1024 * 1024;

    struct Interleaved
    {
        std::uint8_t channel = 0;
        QByteArray payload;

        bool operator==(const Interleaved &) const = default;
    };
    using Chunk = std::variant<Interleaved, RTSPResponse>;

    // Adds received bytes; nothing is parsed until next().
    void append(QByteArrayView bytes);
    // The next complete chunk in stream order, or nothing while the rest is incomplete or
    // after a failure.
    std::optional<Chunk> next();
    // append() followed by every chunk that next() gives.
    QList<Chunk> feed(QByteArrayView bytes);

    // Why the stream cannot be read any further; once set it stays.
    const std::optional<QString> &failure() const { return m_failure; }
    // Bytes received and not yet cut into chunks.
    qsizetype bufferedBytes() const { return m_buffer.size() - m_start; }

private:
    enum class HeadEnd { found, incomplete, tooLong };
    HeadEnd findHeadEnd(qsizetype &headLength) const;
    void fail(QString reason);

    QByteArray m_buffer;
    qsizetype m_start = 0; // bytes before it are consumed
    std::optional<QString> m_failure;
};

} // namespace daze

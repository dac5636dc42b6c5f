#include "Protocols/RTSP/RTSPInterleavedDemux.h"

#include <QStringList>

#include <cstring>

namespace daze {

namespace {

constexpr char kFrameMarker = '$';

bool isBlank(QChar c)
{
    return c == u' ' || c == u'\t';
}

// The status line "RTSP/1.0 200 OK" or a request line "OPTIONS * RTSP/1.0" (RFC 2326 sections
// 6.1 and 7.1), split at blanks into at most three pieces; the third is the rest of the line.
QList<QStringView> firstLinePieces(QStringView line)
{
    QList<QStringView> pieces;
    qsizetype i = 0;
    while (pieces.size() < 2) {
        while (i < line.size() && isBlank(line[i]))
            ++i;
        if (i == line.size())
            return pieces;
        const qsizetype begin = i;
        while (i < line.size() && !isBlank(line[i]))
            ++i;
        pieces.append(line.mid(begin, i - begin));
    }
    const QStringView rest = line.mid(i).trimmed();
    if (!rest.isEmpty())
        pieces.append(rest);
    return pieces;
}

std::optional<int> statusCode(QStringView text)
{
    if (text.isEmpty() || text.size() > 9)
        return std::nullopt;
    int value = 0;
    for (QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c.unicode() - '0');
    }
    return value;
}

// Content-Length as RFC 2326 section 12.14 writes it. A value that is no number counts as no
// body, as most clients read it; a negative one is clamped to no body, since a body cannot
// end before its head. Over the cap: nothing, and the caller fails the stream.
std::optional<qsizetype> bodyLength(const std::optional<QString> &header)
{
    if (!header)
        return 0;
    QStringView text = QStringView(*header).trimmed();
    bool negative = false;
    if (!text.isEmpty() && (text[0] == u'+' || text[0] == u'-')) {
        negative = text[0] == u'-';
        text = text.mid(1);
    }
    if (text.isEmpty())
        return 0;
    qsizetype value = 0;
    for (QChar c : text) {
        if (c < u'0' || c > u'9')
            return 0;
        if (value <= RTSPInterleavedDemux::kMaxBodyBytes)
            value = value * 10 + (c.unicode() - '0');
    }
    if (negative)
        return 0;
    if (value > RTSPInterleavedDemux::kMaxBodyBytes)
        return std::nullopt;
    return value;
}

bool isLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

} // namespace

void RTSPInterleavedDemux::append(QByteArrayView bytes)
{
    if (m_failure)
        return;
    if (m_start > 0) {
        // What is left is at most one incomplete message; move it to the front.
        m_buffer.remove(0, m_start);
        m_start = 0;
        if (m_buffer.capacity() > 4 * kMaxHeadBytes && m_buffer.size() < kMaxHeadBytes)
            m_buffer.squeeze(); // let go of the room a large body needed
    }
    m_buffer.append(bytes.data(), bytes.size());
}

QList<RTSPInterleavedDemux::Chunk> RTSPInterleavedDemux::feed(QByteArrayView bytes)
{
    append(bytes);
    QList<Chunk> chunks;
    while (auto chunk = next())
        chunks.append(std::move(*chunk));
    return chunks;
}

void RTSPInterleavedDemux::fail(QString reason)
{
    m_failure = std::move(reason);
    m_buffer.clear();
    m_start = 0;
}

// The head ends at the first empty line. RFC 2326 ends lines with CR LF; a bare LF is taken
// too, as robust readers of HTTP-like text do. The search never looks past kMaxHeadBytes, so
// its answer does not depend on how much has arrived beyond that.
RTSPInterleavedDemux::HeadEnd RTSPInterleavedDemux::findHeadEnd(qsizetype &headLength) const
{
    const char *begin = m_buffer.constData() + m_start;
    const qsizetype available = m_buffer.size() - m_start;
    const qsizetype window = std::min(available, kMaxHeadBytes);
    qsizetype i = 0;
    while (i < window) {
        const void *hit = std::memchr(begin + i, '\n', size_t(window - i));
        if (!hit)
            break;
        const qsizetype lf = static_cast<const char *>(hit) - begin;
        if (lf + 1 < window && begin[lf + 1] == '\n') {
            headLength = lf + 2;
            return HeadEnd::found;
        }
        if (lf + 2 < window && begin[lf + 1] == '\r' && begin[lf + 2] == '\n') {
            headLength = lf + 3;
            return HeadEnd::found;
        }
        i = lf + 1;
    }
    return available >= kMaxHeadBytes ? HeadEnd::tooLong : HeadEnd::incomplete;
}

std::optional<RTSPInterleavedDemux::Chunk> RTSPInterleavedDemux::next()
{
    while (!m_failure) {
        const qsizetype available = m_buffer.size() - m_start;
        if (available == 0)
            return std::nullopt;
        const char *begin = m_buffer.constData() + m_start;

        if (*begin == kFrameMarker) {
            // "$", channel, 16-bit big-endian length, payload.
            if (available < 4)
                return std::nullopt;
            const auto *header = reinterpret_cast<const unsigned char *>(begin);
            const qsizetype length = qsizetype(header[2]) << 8 | header[3];
            if (available < 4 + length)
                return std::nullopt;
            Interleaved frame { header[1], QByteArray(begin + 4, length) };
            m_start += 4 + length;
            return frame;
        }
        if (*begin == '\r' || *begin == '\n') {
            // Stray line ends between messages (a body followed by an extra CR LF).
            ++m_start;
            continue;
        }
        if (!isLetter(*begin)) {
            // An answer starts with "RTSP/", a request with its method: anything else means
            // the stream lost its framing.
            fail(QStringLiteral("unexpected byte 0x%1 where an answer should begin")
                     .arg(uchar(*begin), 2, 16, QLatin1Char('0')));
            return std::nullopt;
        }

        qsizetype headLength = 0;
        switch (findHeadEnd(headLength)) {
        case HeadEnd::incomplete:
            return std::nullopt;
        case HeadEnd::tooLong:
            fail(QStringLiteral("answer head longer than 64 KiB"));
            return std::nullopt;
        case HeadEnd::found:
            break;
        }

        const QString head = QString::fromUtf8(begin, headLength);
        const QList<QStringView> lines = QStringView(head).split(u'\n', Qt::SkipEmptyParts);
        RTSPResponse response;
        bool isRequest = false;
        bool firstLine = true;
        for (QStringView line : lines) {
            if (line.endsWith(u'\r'))
                line.chop(1);
            if (line.isEmpty())
                continue;
            if (firstLine) {
                firstLine = false;
                const QList<QStringView> pieces = firstLinePieces(line);
                const auto status = pieces.size() >= 2 ? statusCode(pieces[1]) : std::nullopt;
                if (status) {
                    response.status = *status;
                    response.statusText = pieces.size() > 2 ? pieces[2].toString() : QString();
                } else if (pieces.size() == 3 && pieces[2].startsWith(u"RTSP/")) {
                    isRequest = true;
                } else {
                    fail(QStringLiteral("unreadable answer head"));
                    return std::nullopt;
                }
                continue;
            }
            const qsizetype colon = line.indexOf(u':');
            if (colon < 0)
                continue;
            response.headers.append(
                { line.left(colon).trimmed().toString(), line.mid(colon + 1).trimmed().toString() });
        }

        const auto length = bodyLength(response.header(u"Content-Length"));
        if (!length) {
            fail(QStringLiteral("answer body longer than 16 MiB"));
            return std::nullopt;
        }
        if (available < headLength + *length)
            return std::nullopt;
        response.body = QString::fromUtf8(begin + headLength, *length);
        m_start += headLength + *length;
        if (isRequest)
            continue; // a server's own request is not answered; the client only reads
        return response;
    }
    return std::nullopt;
}

} // namespace daze

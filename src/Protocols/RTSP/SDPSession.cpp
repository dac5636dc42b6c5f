/*
 * Reads a session description line by line and keeps only lines of the form key=value. Each m=
 * line closes the section in progress and may open a new audio or video one. An a= line fills the
 * open section's rtpmap name, fmtp parameters or control, and is ignored while no section is open.
 * The last open section is appended after the loop. videoCodec() then classifies a section by its
 * payload type and encoding name.
 */
#include "Protocols/RTSP/SDPSession.h"

#include <QStringList>

namespace daze {

namespace {

// "rtpmap:96 H264/90000" → the text after the payload type, when there is one.
std::optional<QString> secondPiece(QStringView rest)
{
    // Leading blanks are trimmed first, so " 96  H264/90000" still splits at the blank after 96.
    const QStringView trimmedStart = rest.trimmed();
    qsizetype blank = -1;
    for (qsizetype i = 0; i < trimmedStart.size(); ++i) {
        if (trimmedStart[i].isSpace()) {
            blank = i;
            break;
        }
    }
    // No blank means the text held only a payload type, such as "96": nothing.
    if (blank < 0)
        return std::nullopt;
    const QStringView second = trimmedStart.mid(blank + 1).trimmed();
    if (second.isEmpty())
        return std::nullopt;
    return second.toString();
}

} // namespace

// Payload type 26 is checked before the rtpmap, so it counts as MJPEG even without an rtpmap, with
// an empty encoding.
std::optional<SDPSession::VideoCodec> SDPSession::Media::videoCodec() const
{
    // RFC 3551: static payload type 26 is JPEG whatever the rtpmap says.
    if (payloadType == 26)
        return VideoCodec { VideoCodec::Kind::mjpeg, rtpMapName.value_or(QString()) };
    if (!rtpMapName)
        return std::nullopt;
    const QString &name = *rtpMapName;
    // H264 and H265 match case-sensitively; only the JPEG names are compared upper-cased, so
    // "jpeg/90000" is MJPEG but "h264/90000" is other.
    if (name.startsWith(QLatin1String("H264")))
        return VideoCodec { VideoCodec::Kind::h264, name };
    if (name.startsWith(QLatin1String("H265")))
        return VideoCodec { VideoCodec::Kind::hevc, name };
    const QString upper = name.toUpper();
    if (upper.startsWith(QLatin1String("JPEG")) || upper.startsWith(QLatin1String("MJPEG")))
        return VideoCodec { VideoCodec::Kind::mjpeg, name };
    return VideoCodec { VideoCodec::Kind::other, name };
}

SDPSession SDPSession::parse(const QString &text)
{
    SDPSession session;
    std::optional<Media> current;

    QString normalised = text;
    // CR LF is folded to LF so that one split handles both endings; a CR left at a line's end is
    // removed by trimmed() below.
    normalised.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    const QStringList lines = normalised.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &rawLine : lines) {
        const QString line = rawLine.trimmed();
        if (line.size() < 2 || line[1] != QLatin1Char('='))
            continue;
        const QChar key = line[0];
        const QStringView value = QStringView(line).mid(2);

        if (key == QLatin1Char('m')) {
            if (current)
                session.media.append(*current);
            current.reset();
            // Example: "video 0 RTP/AVP 96" gives four pieces, and pieces[3] yields payload type
            // 96; only the first listed format is read.
            const QStringList pieces = value.toString().split(QLatin1Char(' '), Qt::SkipEmptyParts);
            if (pieces.size() < 4)
                continue;
            bool ok = false;
            const int payloadType = pieces[3].toInt(&ok);
            if (!ok)
                continue;
            // Other media types, such as application, leave current empty, so their a= lines are
            // dropped until the next m= line.
            if (pieces[0] == QLatin1String("video"))
                current = Media { Media::MediaType::video, payloadType, std::nullopt, {}, std::nullopt };
            else if (pieces[0] == QLatin1String("audio"))
                current = Media { Media::MediaType::audio, payloadType, std::nullopt, {}, std::nullopt };
        } else if (key == QLatin1Char('a') && current) {
            if (value.startsWith(QLatin1String("rtpmap:"))) {
                if (auto name = secondPiece(value.mid(7)))
                    current->rtpMapName = *name;
            } else if (value.startsWith(QLatin1String("fmtp:"))) {
                const auto parameters = secondPiece(value.mid(5));
                if (!parameters)
                    continue;
                for (const QString &piece : parameters->split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
                    const qsizetype equals = piece.indexOf(QLatin1Char('='));
                    // Pieces with no name or no value, such as "=x" or "mode=", are skipped; a
                    // repeated name replaces the earlier value in the map.
                    if (equals <= 0 || equals == piece.size() - 1)
                        continue;
                    const QString name = piece.left(equals).trimmed();
                    if (name.isEmpty())
                        continue;
                    current->fmtp.insert(name, piece.mid(equals + 1));
                }
            } else if (value.startsWith(QLatin1String("control:"))) {
                current->control = value.mid(8).toString();
            }
        }
    }
    if (current)
        session.media.append(*current);
    return session;
}

const SDPSession::Media *SDPSession::firstVideo() const
{
    for (const Media &m : media)
        if (m.type == Media::MediaType::video)
            return &m;
    return nullptr;
}

const SDPSession::Media *SDPSession::firstAudio() const
{
    for (const Media &m : media)
        if (m.type == Media::MediaType::audio)
            return &m;
    return nullptr;
}

} // namespace daze

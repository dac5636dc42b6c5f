/*
 * Builds a decoder's parameter sets either directly or from session description format parameters,
 * where each set arrives as Base64 text. Pieces that fail to decode are skipped rather than
 * failing the whole value. pictureSize() then picks the SPSReader function that matches the stored
 * codec.
 */
#include "Protocols/RTP/VideoParameterSets.h"

#include <QStringList>

namespace daze {

namespace {

std::optional<QByteArray> decodeBase64(QStringView text)
{
    // A piece with any invalid Base64 character, or one that is blank after trimming, yields
    // nothing, so callers move on to the next piece.
    auto result
        = QByteArray::fromBase64Encoding(text.trimmed().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!result || result.decoded.isEmpty())
        return std::nullopt;
    return std::move(result.decoded);
}

// The first piece of a comma-separated list that decodes (RFC 7798 allows several sets).
std::optional<QByteArray> firstDecoded(const QMap<QString, QString> &fmtp, const QString &key)
{
    const auto it = fmtp.constFind(key);
    if (it == fmtp.constEnd())
        return std::nullopt;
    for (const QStringView piece : QStringView(*it).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        if (auto bytes = decodeBase64(piece))
            return bytes;
    }
    return std::nullopt;
}

} // namespace

VideoParameterSets VideoParameterSets::h264(QByteArray sps, QByteArray pps)
{
    return VideoParameterSets(H264 { std::move(sps), std::move(pps) });
}

VideoParameterSets VideoParameterSets::hevc(QByteArray vps, QByteArray sps, QByteArray pps)
{
    return VideoParameterSets(HEVC { std::move(vps), std::move(sps), std::move(pps) });
}

std::optional<VideoParameterSets>
VideoParameterSets::fromH264FormatParameters(const QMap<QString, QString> &fmtp)
{
    const auto it = fmtp.constFind(QStringLiteral("sprop-parameter-sets"));
    if (it == fmtp.constEnd())
        return std::nullopt;
    QList<QByteArray> decoded;
    // The count is checked after every piece. With pieces A, an undecodable one, B and C, A
    // becomes the SPS and B the PPS, and C is never decoded. One good piece alone ends in nothing.
    for (const QStringView piece : QStringView(*it).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        if (auto bytes = decodeBase64(piece))
            decoded.append(std::move(*bytes));
        if (decoded.size() == 2)
            return h264(decoded[0], decoded[1]);
    }
    return std::nullopt;
}

std::optional<VideoParameterSets>
VideoParameterSets::fromHEVCFormatParameters(const QMap<QString, QString> &fmtp)
{
    // Each key gives only its first decodable piece, and a missing or wholly undecodable key
    // anywhere fails all three.
    auto vps = firstDecoded(fmtp, QStringLiteral("sprop-vps"));
    auto sps = firstDecoded(fmtp, QStringLiteral("sprop-sps"));
    auto pps = firstDecoded(fmtp, QStringLiteral("sprop-pps"));
    if (!vps || !sps || !pps)
        return std::nullopt;
    return hevc(std::move(*vps), std::move(*sps), std::move(*pps));
}

const QByteArray &VideoParameterSets::sps() const
{
    // Both alternatives have an sps member, so the generic lambda compiles for each and returns a
    // reference into m_sets, valid while this object lives.
    return std::visit([](const auto &sets) -> const QByteArray & { return sets.sps; }, m_sets);
}

std::optional<PictureSize> VideoParameterSets::pictureSize() const
{
    return isHEVC() ? SPSReader::hevcPictureSize(sps()) : SPSReader::h264PictureSize(sps());
}

} // namespace daze

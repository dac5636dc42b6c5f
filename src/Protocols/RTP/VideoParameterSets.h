#pragma once

#include "Protocols/RTP/SPSReader.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <optional>
#include <variant>

namespace daze {

// The complete parameter sets a decoder is built from: H.264 SPS and PPS, or HEVC VPS, SPS
// and PPS, each the NAL unit without start code. Equal when the codec and every byte agree;
// the decoder rebuilds itself whenever a picture brings sets that differ from its own.
class VideoParameterSets
{
public:
    struct H264
    {
        QByteArray sps;
        QByteArray pps;
        bool operator==(const H264 &) const = default;
    };
    struct HEVC
    {
        QByteArray vps;
        QByteArray sps;
        QByteArray pps;
        bool operator==(const HEVC &) const = default;
    };

    static VideoParameterSets h264(QByteArray sps, QByteArray pps);
    static VideoParameterSets hevc(QByteArray vps, QByteArray sps, QByteArray pps);

    // From a session description's format parameters (RFC 6184 8.1 "sprop-parameter-sets":
    // comma-separated Base64; the first two pieces that decode are SPS and PPS, further ones
    // are ignored). Nothing when fewer than two decode.
    static std::optional<VideoParameterSets> fromH264FormatParameters(const QMap<QString, QString> &fmtp);
    // RFC 7798 7.1 "sprop-vps", "sprop-sps", "sprop-pps": nothing unless all three decode.
    static std::optional<VideoParameterSets> fromHEVCFormatParameters(const QMap<QString, QString> &fmtp);

    bool isHEVC() const { return std::holds_alternative<HEVC>(m_sets); }
    const H264 *asH264() const { return std::get_if<H264>(&m_sets); }
    const HEVC *asHEVC() const { return std::get_if<HEVC>(&m_sets); }
    const QByteArray &sps() const;

    // The displayed picture size the SPS announces, when it can be read.
    std::optional<PictureSize> pictureSize() const;

    bool operator==(const VideoParameterSets &) const = default;

private:
    explicit VideoParameterSets(std::variant<H264, HEVC> sets)
        : m_sets(std::move(sets))
    { }

    std::variant<H264, HEVC> m_sets;
};

} // namespace daze

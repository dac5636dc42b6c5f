#pragma once

#include <QList>
#include <QMap>
#include <QString>

#include <optional>

namespace daze {

// The session description (RFC 4566) that DESCRIBE returns, reduced to the audio and video
// sections and the four things read from each.
struct SDPSession
{
    struct VideoCodec
    {
        enum class Kind { h264, hevc, mjpeg, other };
        Kind kind = Kind::other;
        QString encoding; // the whole encoding text, kept for `other`

        bool operator==(const VideoCodec &) const = default;
    };

    struct Media
    {
        enum class MediaType { video, audio };
        MediaType type = MediaType::video;
        int payloadType = 0;
        std::optional<QString> rtpMapName;
        QMap<QString, QString> fmtp;
        std::optional<QString> control;

        std::optional<VideoCodec> videoCodec() const;
        bool operator==(const Media &) const = default;
    };

    QList<Media> media;

    // Never fails: whatever is not understood is skipped.
    static SDPSession parse(const QString &text);

    const Media *firstVideo() const;
    const Media *firstAudio() const;
};

} // namespace daze

#pragma once

#include "Base/Error.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace daze {

// The failures a live camera source raises itself, each with the lower-case phrase the tile's
// status line shows (userText()). The recorded playback of the Lumora NVR raises noVideoTrack
// too. No stored password and a transport this source cannot play are not worth retrying.
class CameraSourceError : public Error
{
public:
    enum class Kind {
        connectionEnded, // the connection ended; carries why
        undecodable, // the decoder rejected every picture of a stream that kept sending
        noStoredPassword, // a user name is set but no password is stored
        noVideoTrack, // the session description or SETUP gave no video
        stalled, // no picture for too long
        wrongTransport, // a Foscam NVR channel, which this source cannot play
        credentialsUnreadable, // the secret store could not be read; carries its message
    };

    static CameraSourceError connectionEnded(QString reason);
    // `pictureSize` as "1920×1080" when the decoder saw one; `code` the decoder's last status.
    static CameraSourceError undecodable(std::optional<QString> pictureSize, std::int32_t code);
    static CameraSourceError noStoredPassword();
    static CameraSourceError noVideoTrack();
    static CameraSourceError stalled();
    static CameraSourceError wrongTransport();
    static CameraSourceError credentialsUnreadable(QString message);

    Kind kind() const { return m_kind; }
    // The reason of connectionEnded, the message of credentialsUnreadable, the picture size of
    // undecodable (empty when none was seen).
    const QString &detail() const { return m_detail; }
    std::int32_t code() const { return m_code; }

    bool operator==(const CameraSourceError &other) const
    {
        return m_kind == other.m_kind && m_detail == other.m_detail && m_code == other.m_code;
    }

private:
    CameraSourceError(Kind kind, QString detail = {}, std::int32_t code = 0);
    static QString textOf(Kind kind, const QString &detail, std::int32_t code);

    Kind m_kind;
    QString m_detail;
    std::int32_t m_code = 0;
};

} // namespace daze

/*
 * Builds each failure of a live camera source from a kind, an optional detail and a decoder code,
 * fixing its status text and retry advice once at construction. The named factories are the only
 * way in: each passes its kind to the private constructor, which asks textOf for the phrase and
 * marks two kinds as not worth retrying.
 */
#include "Streaming/CameraSourceError.h"

namespace daze {

// Only noStoredPassword and wrongTransport get Retry::pointless; every other kind,
// credentialsUnreadable included, stays worth retrying.
CameraSourceError::CameraSourceError(Kind kind, QString detail, std::int32_t code)
    : Error(textOf(kind, detail, code),
            kind == Kind::noStoredPassword || kind == Kind::wrongTransport ? Retry::pointless
                                                                           : Retry::worthRetrying)
    , m_kind(kind)
    , m_detail(std::move(detail))
    , m_code(code)
{ }

CameraSourceError CameraSourceError::connectionEnded(QString reason)
{
    return CameraSourceError(Kind::connectionEnded, std::move(reason));
}

CameraSourceError CameraSourceError::undecodable(std::optional<QString> pictureSize, std::int32_t code)
{
    // An unseen picture size becomes an empty detail, which textOf then leaves out of the phrase.
    return CameraSourceError(Kind::undecodable, pictureSize.value_or(QString()), code);
}

CameraSourceError CameraSourceError::noStoredPassword()
{
    return CameraSourceError(Kind::noStoredPassword);
}

CameraSourceError CameraSourceError::noVideoTrack()
{
    return CameraSourceError(Kind::noVideoTrack);
}

CameraSourceError CameraSourceError::stalled()
{
    return CameraSourceError(Kind::stalled);
}

CameraSourceError CameraSourceError::wrongTransport()
{
    return CameraSourceError(Kind::wrongTransport);
}

CameraSourceError CameraSourceError::credentialsUnreadable(QString message)
{
    return CameraSourceError(Kind::credentialsUnreadable, std::move(message));
}

QString CameraSourceError::textOf(Kind kind, const QString &detail, std::int32_t code)
{
    switch (kind) {
    case Kind::connectionEnded:
    case Kind::credentialsUnreadable:
        return detail;
    case Kind::undecodable: {
        QString text = QStringLiteral("this device can't decode the camera's ");
        // With detail "1920×1080" and code 5 this gives "this device can't decode the camera's
        // 1920×1080 video (decoder error 5)"; with an empty detail, "…camera's video (decoder
        // error 5)".
        if (!detail.isEmpty())
            text += detail + QLatin1Char(' ');
        return text + QStringLiteral("video (decoder error ") + QString::number(code) + QLatin1Char(')');
    }
    case Kind::noStoredPassword:
        return QStringLiteral("no password saved for this camera");
    case Kind::noVideoTrack:
        return QStringLiteral("camera's RTSP response had no video track");
    case Kind::stalled:
        return QStringLiteral("stream stopped producing frames");
    case Kind::wrongTransport:
        return QStringLiteral("camera is not configured for direct RTSP");
    }
    // Reached only for a Kind value outside the enumerators, which gets empty text.
    return {};
}

} // namespace daze

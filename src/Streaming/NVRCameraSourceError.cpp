/*
 * Builds each NVRCameraSourceError kind with its status text and retry verdict. Only
 * noStoredPassword is marked pointless to retry; the other three are worth retrying.
 */
#include "Streaming/NVRCameraSourceError.h"

namespace daze {

NVRCameraSourceError::NVRCameraSourceError(Kind kind, QString text, Retry retry)
    : Error(std::move(text), retry)
    , m_kind(kind)
{ }

NVRCameraSourceError NVRCameraSourceError::connectionEnded(const QString &text)
{
    // The reader's described failure follows the prefix.
    return { Kind::connectionEnded, QStringLiteral("connection ended: ") + text, Retry::worthRetrying };
}

NVRCameraSourceError NVRCameraSourceError::noStoredPassword()
{
    return { Kind::noStoredPassword, QStringLiteral("no password saved for this camera"), Retry::pointless };
}

NVRCameraSourceError NVRCameraSourceError::stalled()
{
    return { Kind::stalled, QStringLiteral("stream stopped producing frames"), Retry::worthRetrying };
}

NVRCameraSourceError NVRCameraSourceError::noFirstFrame()
{
    return { Kind::noFirstFrame, QStringLiteral("the NVR sent no video"), Retry::worthRetrying };
}

} // namespace daze

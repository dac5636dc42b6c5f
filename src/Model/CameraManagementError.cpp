/*
 * Builds management errors whose user-facing text describe composes once, from the kind, an
 * optional vendor name and a detail message. The factory functions fix which kinds carry a vendor
 * and which carry a message. The constructor marks each kind as worth retrying or pointless.
 */
#include "Model/CameraManagementError.h"

namespace daze {

namespace {
QString describe(CameraManagementError::Kind kind, std::optional<CameraVendor> vendor, const QString &message)
{
    using Kind = CameraManagementError::Kind;
    // Only the factories for rejected logins, rejected requests and unexpected responses pass a
    // vendor, and only those three texts use the name.
    const QString name = vendor ? toText(*vendor) : QString();
    switch (kind) {
    case Kind::authenticationFailed:
        return name + QStringLiteral(" camera rejected the username or password.");
    case Kind::rejected:
        return name + QStringLiteral(" camera rejected the request (") + message + QStringLiteral(").");
    case Kind::unexpectedResponse:
        return QStringLiteral("Unexpected response from the ") + name + QStringLiteral(" camera.");
    case Kind::verificationFailed:
        return QStringLiteral("Camera did not take the new setting: ") + message;
    case Kind::unreachable:
        return QStringLiteral("No Foscam or Reolink camera API answered at this address. Check the host, "
                              "or the camera's HTTP/HTTPS API may be disabled.");
    case Kind::notAnNVR:
        return QStringLiteral("This Reolink device is a camera, not an NVR — use Add Camera instead.");
    case Kind::notSupported:
        return QStringLiteral("This camera doesn't support changing that setting.");
    }
    // Reached only for a value outside the enumerators, giving an empty text.
    return {};
}
} // namespace

// Unexpected responses, failed verification and unreachable devices are marked worth retrying;
// rejected logins, rejected requests, non-NVR devices and unsupported settings are marked
// pointless.
CameraManagementError::CameraManagementError(Kind kind, std::optional<CameraVendor> vendor, QString message)
    : Error(describe(kind, vendor, message),
            kind == Kind::unexpectedResponse || kind == Kind::verificationFailed || kind == Kind::unreachable
                ? Retry::worthRetrying
                : Retry::pointless)
    , m_kind(kind)
    , m_vendor(vendor)
    , m_message(std::move(message))
{ }

CameraManagementError CameraManagementError::authenticationFailed(CameraVendor vendor)
{
    return { Kind::authenticationFailed, vendor, {} };
}

CameraManagementError CameraManagementError::rejected(CameraVendor vendor, QString message)
{
    return { Kind::rejected, vendor, std::move(message) };
}

CameraManagementError CameraManagementError::unexpectedResponse(CameraVendor vendor)
{
    return { Kind::unexpectedResponse, vendor, {} };
}

CameraManagementError CameraManagementError::verificationFailed(QString detail)
{
    // The detail follows a colon in the text, so verificationFailed("time zone") reads "Camera did
    // not take the new setting: time zone".
    return { Kind::verificationFailed, std::nullopt, std::move(detail) };
}

CameraManagementError CameraManagementError::unreachable()
{
    return { Kind::unreachable, std::nullopt, {} };
}

CameraManagementError CameraManagementError::notAnNVR()
{
    return { Kind::notAnNVR, std::nullopt, {} };
}

CameraManagementError CameraManagementError::notSupported()
{
    return { Kind::notSupported, std::nullopt, {} };
}

} // namespace daze

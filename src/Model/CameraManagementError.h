#pragma once

#include "Base/Error.h"
#include "Model/CameraVendor.h"

#include <QString>

#include <optional>

namespace daze {

// The failures of device management, each with the sentence every screen shows for it
// (userText()). Two errors are equal when they are the same kind with equal payloads. A refused
// login, a refused request and a device that cannot do it stay so on a retry; no answer, an
// unexpected one or a setting that did not take may not.
class CameraManagementError : public Error
{
public:
    enum class Kind {
        authenticationFailed, // vendor
        rejected, // vendor, message
        unexpectedResponse, // vendor
        verificationFailed, // detail
        unreachable,
        notAnNVR,
        notSupported,
    };

    static CameraManagementError authenticationFailed(CameraVendor vendor);
    static CameraManagementError rejected(CameraVendor vendor, QString message);
    static CameraManagementError unexpectedResponse(CameraVendor vendor);
    static CameraManagementError verificationFailed(QString detail);
    static CameraManagementError unreachable();
    static CameraManagementError notAnNVR();
    static CameraManagementError notSupported();

    Kind kind() const { return m_kind; }
    // Present for authenticationFailed, rejected and unexpectedResponse.
    std::optional<CameraVendor> vendor() const { return m_vendor; }
    // The message of rejected or the detail of verificationFailed; empty otherwise.
    const QString &message() const { return m_message; }

    friend bool operator==(const CameraManagementError &a, const CameraManagementError &b)
    {
        return a.m_kind == b.m_kind && a.m_vendor == b.m_vendor && a.m_message == b.m_message;
    }

private:
    CameraManagementError(Kind kind, std::optional<CameraVendor> vendor, QString message);

    Kind m_kind;
    std::optional<CameraVendor> m_vendor;
    QString m_message;
};

} // namespace daze

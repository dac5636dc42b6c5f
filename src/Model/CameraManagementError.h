#pragma once

#include "Model/CameraVendor.h"

#include <QString>

#include <optional>
#include <stdexcept>

namespace daze {

// The failures of device management, each with the sentence every screen shows for it
// (description(), also what() as UTF-8). Two errors are equal when they are the same kind with
// equal payloads.
class CameraManagementError : public std::runtime_error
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

    QString description() const;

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

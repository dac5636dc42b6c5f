#pragma once

#include "Base/Error.h"

#include <QString>

namespace daze {

// The failures the Foscam NVR channel source raises itself; their texts become status lines.
// A missing password is not worth retrying.
class NVRCameraSourceError : public Error
{
public:
    enum class Kind { connectionEnded, noStoredPassword, stalled, noFirstFrame };

    static NVRCameraSourceError connectionEnded(const QString &text);
    static NVRCameraSourceError noStoredPassword();
    static NVRCameraSourceError stalled();
    static NVRCameraSourceError noFirstFrame();

    Kind kind() const { return m_kind; }

private:
    NVRCameraSourceError(Kind kind, QString text, Retry retry);
    Kind m_kind;
};

} // namespace daze

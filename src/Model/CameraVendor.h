#pragma once

#include <QString>

namespace daze {

// Whose management API a camera speaks.
enum class CameraVendor {
    foscam,
    reolink,
};

// The vendor's name, as every screen and error text shows it: "Foscam", "Reolink".
QString toText(CameraVendor vendor);

} // namespace daze

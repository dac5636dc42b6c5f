/*
 * Gives each camera vendor its display name; a value outside the enumerators yields an empty
 * string.
 */
#include "Model/CameraVendor.h"

namespace daze {

QString toText(CameraVendor vendor)
{
    switch (vendor) {
    case CameraVendor::foscam:
        return QStringLiteral("Foscam");
    case CameraVendor::reolink:
        return QStringLiteral("Reolink");
    }
    return {};
}

} // namespace daze

/*
 * Defines the logNVR logging category that the header declares for the NVR code.
 */
#include "Protocols/NVR/NVRLog.h"

namespace daze {

Q_LOGGING_CATEGORY(logNVR, "com.lumora.daze.nvr")

} // namespace daze

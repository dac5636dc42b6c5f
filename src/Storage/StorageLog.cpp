/*
 * Defines the storage log category; below info level it is off by default.
 */
#include "Storage/StorageLog.h"

namespace daze {

Q_LOGGING_CATEGORY(logStorage, "com.lumora.daze.storage", QtInfoMsg)

} // namespace daze

/*
 * Registers the logLumora category named in the header, with info as its default threshold.
 */
#include "Protocols/Lumora/LumoraLog.h"

namespace daze {

Q_LOGGING_CATEGORY(logLumora, "com.lumora.daze.lumora", QtInfoMsg)

} // namespace daze

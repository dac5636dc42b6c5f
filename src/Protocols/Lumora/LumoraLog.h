#pragma once

#include <QLoggingCategory>

namespace daze {

// The Lumora NVR client: "com.lumora.daze.lumora". Never a token, password or query.
Q_DECLARE_LOGGING_CATEGORY(logLumora)

} // namespace daze

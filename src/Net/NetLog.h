#pragma once

#include <QLoggingCategory>

namespace daze {

// Device HTTP, certificate trust and reachability: "com.lumora.daze.net".
Q_DECLARE_LOGGING_CATEGORY(logNet)

} // namespace daze

#pragma once

#include <QLoggingCategory>

namespace daze {

Q_DECLARE_LOGGING_CATEGORY(logNVR) // "com.lumora.daze.nvr"

} // namespace daze

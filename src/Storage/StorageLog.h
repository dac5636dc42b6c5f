#pragma once

#include <QLoggingCategory>

namespace daze {

Q_DECLARE_LOGGING_CATEGORY(logStorage) // "com.lumora.daze.storage"

} // namespace daze

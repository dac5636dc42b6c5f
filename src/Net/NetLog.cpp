#include "Net/NetLog.h"

namespace daze {

Q_LOGGING_CATEGORY(logNet, "com.lumora.daze.net")

} // namespace daze

#include "Base/TalkLog.h"

#include "Base/Log.h"
#include "Base/LogRedaction.h"

namespace daze {

void TalkLog::info(const QString &message)
{
    qCInfo(logTalk).noquote() << redactSecrets(message);
}

} // namespace daze

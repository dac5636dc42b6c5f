#include "Base/PlaybackLog.h"

#include "Base/Log.h"
#include "Base/LogRedaction.h"

namespace daze {

void PlaybackLog::info(const QString &message)
{
    qCInfo(logPlayback).noquote() << redactSecrets(message);
}

} // namespace daze

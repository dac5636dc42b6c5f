/*
 * Writes live-source log lines at info level with secrets redacted, and builds the prefix that
 * names a camera and its stream.
 */
#include "Base/LiveLog.h"

#include "Base/Log.h"
#include "Base/LogRedaction.h"

namespace daze {

void LiveLog::info(const QString &message)
{
    qCInfo(logLive).noquote() << redactSecrets(message);
}

QString LiveLog::sourceName(const QString &cameraName, const QString &host, bool subStream)
{
    return cameraName + QStringLiteral(" (") + host
        + (subStream ? QStringLiteral(" sub)") : QStringLiteral(" main)"));
}

} // namespace daze

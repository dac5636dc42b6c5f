/*
 * Builds the QueryingError cases. Each named factory goes through one private constructor. That
 * constructor uses the case name as the error's sentence and marks only queryNotInAllowlist as
 * pointless to retry; the other two cases are worth retrying.
 */
#include "Protocols/NVR/NVRControlQuerying.h"

namespace daze::NVRControlQuerying {

namespace {

QString caseName(QueryingError::Kind kind)
{
    switch (kind) {
    case QueryingError::Kind::queryNotInAllowlist:
        return QStringLiteral("queryNotInAllowlist");
    case QueryingError::Kind::responseTimedOut:
        return QStringLiteral("responseTimedOut");
    case QueryingError::Kind::seriesExceededFrameLimit:
        return QStringLiteral("seriesExceededFrameLimit");
    }
    // Reached only for a value outside the three enumerators, since the switch returns for each of
    // them.
    return QStringLiteral("?");
}

} // namespace

QueryingError::QueryingError(Kind kind, QString command, QString context)
    : Error(caseName(kind), kind == Kind::queryNotInAllowlist ? Retry::pointless : Retry::worthRetrying,
            std::move(context))
    , m_kind(kind)
    , m_command(std::move(command))
{ }

QueryingError QueryingError::queryNotInAllowlist(const QString &command, QString context)
{
    return QueryingError(Kind::queryNotInAllowlist, command, std::move(context));
}

QueryingError QueryingError::responseTimedOut(QString context)
{
    return QueryingError(Kind::responseTimedOut, {}, std::move(context));
}

QueryingError QueryingError::seriesExceededFrameLimit(QString context)
{
    return QueryingError(Kind::seriesExceededFrameLimit, {}, std::move(context));
}

} // namespace daze::NVRControlQuerying

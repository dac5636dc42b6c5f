/*
 * Builds the error's message from the case name, with the detail in parentheses when there is one.
 * Every kind is marked as worth retrying.
 */
#include "Protocols/NVR/NVRConnectionError.h"

namespace daze {

namespace {

QString text(NVRConnectionError::Kind kind, const QString &detail)
{
    const QString name = QString::fromLatin1(NVRConnectionError::name(kind));
    // Example: timedOut with detail "5 s" gives "timedOut(5 s)"; with no detail it gives just
    // "timedOut".
    return detail.isEmpty() ? name : name + u'(' + detail + u')';
}

} // namespace

NVRConnectionError::NVRConnectionError(Kind kind, QString detail, QString context)
    : Error(text(kind, detail), Retry::worthRetrying, std::move(context))
    , m_kind(kind)
    , m_detail(std::move(detail))
{ }

const char *NVRConnectionError::name(Kind kind)
{
    switch (kind) {
    case Kind::connectionFailed:
        return "connectionFailed";
    case Kind::notConnected:
        return "notConnected";
    case Kind::malformedFrame:
        return "malformedFrame";
    case Kind::timedOut:
        return "timedOut";
    }
    // Reached only for a value outside the enum.
    return "?";
}

} // namespace daze

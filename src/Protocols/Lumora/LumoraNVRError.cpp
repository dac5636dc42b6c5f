/*
 * Builds each LumoraNVRError from its kind. The constructor derives both the on-screen sentence
 * and the retry advice from the kind and status. The static makers fix each kind's payload: only
 * unreachable and refused carry a message, and only refused carries a real status.
 * LumoraNVRManagementError always carries one fixed sentence and is never worth retrying.
 */
#include "Protocols/Lumora/LumoraNVRError.h"

namespace daze {

namespace {

QString refusedText(int status, const QString &message)
{
    // The emptiness check comes first, so indexing `text[0]` is done only on a non-empty message.
    if (message.isEmpty())
        return QStringLiteral("The NVR answered %1.").arg(status);
    QString text = message;
    // For example, (403, "camera offline") gives "Camera offline.", and (502, "") gives "The NVR
    // answered 502."
    text[0] = text[0].toUpper();
    if (!text.endsWith(u'.'))
        text.append(u'.');
    return text;
}

QString textOf(LumoraNVRError::Kind kind, int status, const QString &message)
{
    using Kind = LumoraNVRError::Kind;
    switch (kind) {
    case Kind::unreachable:
        // The message is inserted as given, so the sentence reads "Could not reach the NVR
        // (cancelled)."
        return QStringLiteral("Could not reach the NVR (") + message + QStringLiteral(").");
    case Kind::refused:
        return refusedText(status, message);
    case Kind::certificateChanged:
        return QStringLiteral("The NVR's certificate is not the one trusted when it was added. If the NVR "
                              "renewed it, add the NVR again (+ → Add NVR…) to trust the new one.");
    case Kind::unauthorized:
        return QStringLiteral("The NVR refused the username or password (or the device token was revoked).");
    case Kind::mustChangePassword:
        return QStringLiteral("This user must choose a new password first: sign in to the NVR's web page "
                              "once, then try again.");
    case Kind::malformedResponse:
        return QStringLiteral("The NVR's answer could not be read.");
    }
    // Reached only for a value outside the enumerators.
    return {};
}

Error::Retry retryOf(LumoraNVRError::Kind kind, int status)
{
    using Kind = LumoraNVRError::Kind;
    switch (kind) {
    case Kind::unreachable:
        return Error::Retry::worthRetrying;
    case Kind::refused:
        // A server error may pass; a refused request will be refused again.
        return status >= 500 ? Error::Retry::worthRetrying : Error::Retry::pointless;
    case Kind::certificateChanged:
    case Kind::unauthorized:
    case Kind::mustChangePassword:
    case Kind::malformedResponse:
        // These four kinds fall through to pointless.
        break;
    }
    return Error::Retry::pointless;
}

} // namespace

// The sentence and retry advice are computed once, from the same kind and status that are stored.
// The log context is passed to Error but kept out of the stored payload.
LumoraNVRError::LumoraNVRError(Kind kind, int status, QString message, const QString &context)
    : Error(textOf(kind, status, message), retryOf(kind, status), context)
    , m_kind(kind)
    , m_status(status)
    , m_message(std::move(message))
{ }

LumoraNVRError LumoraNVRError::unreachable(const QString &message, const QString &context)
{
    return { Kind::unreachable, 0, message, context };
}

LumoraNVRError LumoraNVRError::refused(int status, const QString &message, const QString &context)
{
    // Cut to 300 characters before the sentence and the stored message are built, so equality
    // compares the cut text.
    return { Kind::refused, status, message.left(kMaxMessageLength), context };
}

LumoraNVRError LumoraNVRError::certificateChanged(const QString &context)
{
    return { Kind::certificateChanged, 0, {}, context };
}

LumoraNVRError LumoraNVRError::unauthorized(const QString &context)
{
    return { Kind::unauthorized, 0, {}, context };
}

LumoraNVRError LumoraNVRError::mustChangePassword(const QString &context)
{
    return { Kind::mustChangePassword, 0, {}, context };
}

LumoraNVRError LumoraNVRError::malformedResponse(const QString &context)
{
    return { Kind::malformedResponse, 0, {}, context };
}

LumoraNVRManagementError::LumoraNVRManagementError(Kind kind)
    : Error(QStringLiteral("A Lumora-NVR camera is managed in the NVR's own web page."), Retry::pointless)
    , m_kind(kind)
{ }

LumoraNVRManagementError LumoraNVRManagementError::notSupported()
{
    return LumoraNVRManagementError(Kind::notSupported);
}

} // namespace daze

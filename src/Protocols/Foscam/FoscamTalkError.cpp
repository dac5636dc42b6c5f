/*
 * Maps each FoscamTalkError kind and its number to the sentence shown to the user and to a retry
 * verdict, which the constructor hands to the Error base while also keeping the kind and value for
 * callers to inspect.
 */
#include "Protocols/Foscam/FoscamTalkError.h"

namespace daze {

namespace {
// Only invalidCiphertextLength and unexpectedOpenReply put `value` into their text; every other
// kind ignores it, so the default of 0 does not matter for them.
QString sentence(FoscamTalkError::Kind kind, std::int64_t value)
{
    using Kind = FoscamTalkError::Kind;
    switch (kind) {
    case Kind::invalidCiphertextLength:
        return QStringLiteral("The Foscam session key reply had an unexpected length (%1 bytes).").arg(value);
    case Kind::unexpectedOpenReply:
        return QStringLiteral("The Foscam camera answered talk-open unexpectedly (command %1).").arg(value);
    case Kind::connectionClosed:
        return QStringLiteral("The Foscam camera closed the talk connection.");
    case Kind::emptyRead:
        return QStringLiteral("The Foscam camera returned an empty protocol read.");
    case Kind::invalidPublicKey:
        return QStringLiteral("Couldn't encode the Foscam session key request.");
    case Kind::unexpectedKeyExchangeReply:
        return QStringLiteral("The Foscam camera returned an unexpected session key reply.");
    case Kind::invalidCredentialLength:
        return QStringLiteral("Foscam usernames and passwords must fit in 63 UTF-8 bytes.");
    case Kind::invalidSessionKey:
        return QStringLiteral("The Foscam session key is invalid.");
    case Kind::cryptoFailure:
        return QStringLiteral("Couldn't encrypt the Foscam talk message.");
    }
    // Reached only for a value outside the listed enumerators, which gets an empty sentence.
    return {};
}

bool worthRetrying(FoscamTalkError::Kind kind)
{
    using Kind = FoscamTalkError::Kind;
    // A camera that hung up or stalled may answer the next time; bad credentials or a key the
    // protocol cannot carry stay bad.
    return kind == Kind::connectionClosed || kind == Kind::emptyRead;
}
} // namespace

// Both helpers run in the initializer list, so the base is built with its final text and retry
// choice before m_kind and m_value are set.
FoscamTalkError::FoscamTalkError(Kind kind, std::int64_t value)
    : Error(sentence(kind, value), worthRetrying(kind) ? Retry::worthRetrying : Retry::pointless)
    , m_kind(kind)
    , m_value(value)
{ }

} // namespace daze

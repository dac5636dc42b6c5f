#pragma once

#include "Base/Error.h"

#include <QString>

namespace daze {

// The talk controller's own failures, each with the sentence shown to the user. Live sources
// also raise notConnected when their camera cannot talk (no stored password, a transport
// without a talk path, no live NVR connection), and so does a Foscam direct channel used after
// its end.
class TalkError : public Error
{
public:
    enum class Kind { noMicrophone, microphoneDenied, notConnected };

    explicit TalkError(Kind kind);

    static TalkError noMicrophone() { return TalkError(Kind::noMicrophone); }
    static TalkError microphoneDenied() { return TalkError(Kind::microphoneDenied); }
    static TalkError notConnected() { return TalkError(Kind::notConnected); }

    Kind kind() const { return m_kind; }
    // The user-facing sentence of a kind (userText() of an error of that kind).
    static QString description(Kind kind);

    bool operator==(const TalkError &other) const { return m_kind == other.m_kind; }

private:
    Kind m_kind;
};

} // namespace daze

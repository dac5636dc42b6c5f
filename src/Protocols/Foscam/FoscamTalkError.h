#pragma once

#include "Base/Error.h"

#include <cstdint>

namespace daze {

// The failures of Foscam's direct talk protocol, each with the sentence shown to the user.
class FoscamTalkError : public Error
{
public:
    enum class Kind {
        invalidCiphertextLength,
        unexpectedOpenReply,
        connectionClosed,
        emptyRead,
        invalidPublicKey,
        unexpectedKeyExchangeReply,
        invalidCredentialLength,
        invalidSessionKey,
        cryptoFailure,
    };

    explicit FoscamTalkError(Kind kind, std::int64_t value = 0);

    static FoscamTalkError invalidCiphertextLength(std::int64_t length)
    {
        return FoscamTalkError(Kind::invalidCiphertextLength, length);
    }
    static FoscamTalkError unexpectedOpenReply(std::uint32_t command)
    {
        return FoscamTalkError(Kind::unexpectedOpenReply, command);
    }

    Kind kind() const { return m_kind; }
    // The length or command the sentence names.
    std::int64_t value() const { return m_value; }

private:
    Kind m_kind;
    std::int64_t m_value;
};

} // namespace daze

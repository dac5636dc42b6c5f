#pragma once

#include <QString>

#include <concepts>
#include <optional>
#include <utility>
#include <variant>

namespace daze {

// Why the secret store could not do what it was asked. A failed read is never "nothing
// stored": a caller that took it for that would go on to overwrite every saved password.
struct SecretStoreError
{
    enum class Kind {
        Unavailable, // no Secret Service answered on the session bus
        Locked, // the keyring that holds the item is locked; unlocking is the user's move
        ReadFailed, // the service answered but the item's data could not be fetched
        WriteFailed, // the new data did not reach the service; the old data is still there
        NotAnswering, // the service is there but did not answer in time; worth another try
    };

    Kind kind;
    // Shown to the user as it stands; never carries a secret.
    QString message;

    friend bool operator==(const SecretStoreError &, const SecretStoreError &) = default;
};

// What a successful write gives back.
struct SecretStored
{
    friend bool operator==(SecretStored, SecretStored) = default;
};

// Either the value of a finished operation or the error that stopped it.
template<typename T>
class [[nodiscard]] SecretResult
{
public:
    template<typename U = T>
    requires std::convertible_to<U, T> &&(!std::same_as<std::decay_t<U>, SecretStoreError>)
        SecretResult(U &&value)
        : m_state(std::in_place_index<0>, std::forward<U>(value))
    { }
    SecretResult(SecretStoreError error)
        : m_state(std::in_place_index<1>, std::move(error))
    { }

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Only when ok().
    const T &value() const { return std::get<0>(m_state); }
    // Only when !ok().
    const SecretStoreError &error() const { return std::get<1>(m_state); }

private:
    std::variant<T, SecretStoreError> m_state;
};

// A read: the stored text, nothing when nothing is stored under the key, or the failure.
using SecretRead = SecretResult<std::optional<QString>>;
// A write: done, or the failure (nothing was changed then).
using SecretWrite = SecretResult<SecretStored>;

} // namespace daze

#include "Storage/KeychainCredentialStore.h"

#include "Base/SerialQueue.h"
#include "Base/UuidText.h"
#include "Base/WorkerTask.h"
#include "Storage/StorageLog.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <libsecret/secret.h>

#include <condition_variable>
#include <memory>
#include <thread>

namespace daze {

namespace {

struct GObjectUnref
{
    void operator()(gpointer object) const
    {
        if (object)
            g_object_unref(object);
    }
};
template<typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct SecretValueUnref
{
    void operator()(SecretValue *value) const
    {
        if (value)
            secret_value_unref(value);
    }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

struct ItemListFree
{
    void operator()(GList *items) const { g_list_free_full(items, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

class GErrorSlot
{
public:
    GErrorSlot() = default;
    GErrorSlot(const GErrorSlot &) = delete;
    GErrorSlot &operator=(const GErrorSlot &) = delete;
    ~GErrorSlot()
    {
        if (m_error)
            g_error_free(m_error);
    }
    GError **out() { return &m_error; }
    const GError *get() const { return m_error; }
    QString message() const
    {
        return m_error ? QString::fromUtf8(m_error->message) : QStringLiteral("unknown error");
    }

private:
    GError *m_error = nullptr;
};

// libsecret stores the schema name as a third attribute ("xdg:schema"); lookups match service
// and account only, so an item written by another tool with just those two is found too.
const SecretSchema *itemSchema()
{
    static const SecretSchema schema = [] {
        SecretSchema s {};
        s.name = "com.lumora.daze.Secrets";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = { "service", SECRET_SCHEMA_ATTRIBUTE_STRING };
        s.attributes[1] = { "account", SECRET_SCHEMA_ATTRIBUTE_STRING };
        return s;
    }();
    return &schema;
}

// The attribute table of one item; owns the texts it points at.
class Attributes
{
public:
    Attributes(const QString &service, const QString &account)
        : m_service(service.toUtf8())
        , m_account(account.toUtf8())
        , m_table(g_hash_table_new(g_str_hash, g_str_equal))
    {
        g_hash_table_insert(m_table, const_cast<char *>("service"), m_service.data());
        g_hash_table_insert(m_table, const_cast<char *>("account"), m_account.data());
    }
    Attributes(const Attributes &) = delete;
    Attributes &operator=(const Attributes &) = delete;
    ~Attributes() { g_hash_table_unref(m_table); }
    GHashTable *table() const { return m_table; }

private:
    QByteArray m_service;
    QByteArray m_account;
    GHashTable *m_table;
};

// A daemon that is there but gave no answer within D-Bus's time-out (stopped, or stuck).
bool isNotAnswering(const GError *error)
{
    if (error->domain == G_DBUS_ERROR)
        return error->code == G_DBUS_ERROR_NO_REPLY || error->code == G_DBUS_ERROR_TIMEOUT
            || error->code == G_DBUS_ERROR_TIMED_OUT;
    return error->domain == G_IO_ERROR && error->code == G_IO_ERROR_TIMED_OUT;
}

// A missing or unreachable service daemon, as opposed to one that answered with an error.
bool isUnreachable(const GError *error)
{
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            return true;
        default:
            return false;
        }
    }
    return error->domain == G_IO_ERROR
        && (error->code == G_IO_ERROR_CLOSED || error->code == G_IO_ERROR_NOT_FOUND
            || error->code == G_IO_ERROR_CONNECTION_REFUSED);
}

SecretStoreError notAnswering()
{
    return { SecretStoreError::Kind::NotAnswering,
             QStringLiteral("The system keyring (Secret Service) is not answering. "
                            "It will be tried again.") };
}

SecretStoreError unavailable(const GErrorSlot &error)
{
    if (error.get() && isNotAnswering(error.get()))
        return notAnswering();
    return {
        SecretStoreError::Kind::Unavailable,
        QStringLiteral("The system keyring (Secret Service) is not available: %1").arg(error.message())
    };
}

SecretStoreError readFailed(const GErrorSlot &error)
{
    if (error.get() && (isUnreachable(error.get()) || isNotAnswering(error.get())))
        return unavailable(error);
    return {
        SecretStoreError::Kind::ReadFailed,
        QStringLiteral("The saved passwords could not be read from the keyring: %1").arg(error.message())
    };
}

SecretStoreError locked()
{
    return { SecretStoreError::Kind::Locked,
             QStringLiteral(
                 "The keyring that holds the saved passwords is locked. Unlock it and try again.") };
}

SecretStoreError writeFailed(const GErrorSlot &error)
{
    if (error.get() && isNotAnswering(error.get()))
        return notAnswering();
    return { SecretStoreError::Kind::WriteFailed,
             QStringLiteral("The passwords could not be saved to the keyring: %1").arg(error.message()) };
}

SecretStoreError writeFailed(const QString &why)
{
    return { SecretStoreError::Kind::WriteFailed,
             QStringLiteral("The passwords could not be saved to the keyring: %1").arg(why) };
}

// What one item holds, as far as a search that does not unlock can tell.
struct ItemRead
{
    enum class State { Absent, Present, Undecodable };
    State state = State::Absent;
    QMap<QString, QString> map;
    QByteArray undecodableBytes;
    GObjectPtr<SecretItem> item; // the unlocked item that was read, written back in place
};

// All the Secret Service work of one operation, with the service connection it shares.
class ItemAccess
{
public:
    std::optional<SecretStoreError> open()
    {
        GErrorSlot error;
        m_service.reset(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out()));
        if (!m_service)
            return unavailable(error);
        return std::nullopt;
    }

    // Finds the item without unlocking anything: a locked item is an error, not an absence.
    std::optional<SecretStoreError> read(const QString &service, const QString &account, ItemRead &result)
    {
        Attributes attributes(service, account);
        GErrorSlot error;
        const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS);
        ItemList items(secret_service_search_sync(m_service.get(), itemSchema(), attributes.table(), flags,
                                                  nullptr, error.out()));
        if (error.get())
            return readFailed(error);

        SecretItem *chosen = nullptr;
        bool sawLocked = false;
        for (GList *node = items.get(); node; node = node->next) {
            auto *item = SECRET_ITEM(node->data);
            if (secret_item_get_locked(item)) {
                sawLocked = true;
                continue;
            }
            // Duplicates can exist in different collections; the newest is the live one.
            if (!chosen || secret_item_get_modified(item) > secret_item_get_modified(chosen))
                chosen = item;
        }
        if (!chosen) {
            if (sawLocked)
                return locked();
            result = ItemRead {};
            return std::nullopt;
        }

        SecretValuePtr value(secret_item_get_secret(chosen));
        if (!value) {
            if (!secret_item_load_secret_sync(chosen, nullptr, error.out()))
                return readFailed(error);
            value.reset(secret_item_get_secret(chosen));
        }
        if (!value)
            return readFailed(error);

        gsize length = 0;
        const gchar *data = secret_value_get(value.get(), &length);
        const QByteArray bytes(data, qsizetype(length));
        result = ItemRead {};
        result.item.reset(SECRET_ITEM(g_object_ref(chosen)));
        if (auto map = KeychainCredentialStore::decodeMap(bytes)) {
            result.state = ItemRead::State::Present;
            result.map = std::move(*map);
        } else {
            result.state = ItemRead::State::Undecodable;
            result.undecodableBytes = bytes;
        }
        return std::nullopt;
    }

    // Replaces the item's data with the map; `current` is what read() found for it.
    std::optional<SecretStoreError> writeAll(const QString &service, const QString &account,
                                             const QMap<QString, QString> &map, const ItemRead &current)
    {
        if (current.state == ItemRead::State::Undecodable) {
            if (auto failure = setAside(service, account, current.undecodableBytes))
                return failure;
        }
        const QByteArray json = KeychainCredentialStore::encodeMap(map);
        SecretValuePtr value(secret_value_new(json.constData(), json.size(), "text/plain"));
        GErrorSlot error;
        if (current.item) {
            if (!secret_item_set_secret_sync(current.item.get(), value.get(), nullptr, error.out()))
                return writeFailed(error);
            return std::nullopt;
        }
        Attributes attributes(service, account);
        if (!secret_service_store_sync(m_service.get(), itemSchema(), attributes.table(),
                                       SECRET_COLLECTION_DEFAULT, "Lumora-DAZE saved passwords", value.get(),
                                       nullptr, error.out()))
            return writeFailed(error);
        return std::nullopt;
    }

private:
    std::optional<SecretStoreError> setAside(const QString &service, const QString &account,
                                             const QByteArray &bytes)
    {
        const QString asideService = service + QLatin1String(KeychainCredentialStore::kUnreadableSuffix);
        Attributes attributes(asideService, account);
        SecretValuePtr value(secret_value_new(bytes.constData(), bytes.size(), "application/octet-stream"));
        GErrorSlot error;
        if (!secret_service_store_sync(
                m_service.get(), itemSchema(), attributes.table(), SECRET_COLLECTION_DEFAULT,
                "Lumora-DAZE saved passwords (unreadable copy)", value.get(), nullptr, error.out())) {
            if (isNotAnswering(error.get()))
                return notAnswering();
            return writeFailed(
                QStringLiteral("the unreadable saved data could not be set aside (%1)").arg(error.message()));
        }
        qCWarning(logStorage) << "keyring item" << service << "did not decode; its data was kept in"
                              << asideService;
        return std::nullopt;
    }

    GObjectPtr<SecretService> m_service;
};

// The map every operation starts from: the store's own item, or else the legacy item's map.
struct CurrentMap
{
    QMap<QString, QString> map;
    ItemRead own;
    bool fromLegacy = false; // the map still has to be written as the store's own item
};

std::optional<SecretStoreError> readCurrent(ItemAccess &access, const QString &service,
                                            const QString &account,
                                            const std::optional<QString> &legacyService, CurrentMap &current)
{
    if (auto failure = access.open())
        return failure;
    if (auto failure = access.read(service, account, current.own))
        return failure;
    if (current.own.state == ItemRead::State::Present) {
        current.map = current.own.map;
        return std::nullopt;
    }
    if (legacyService) {
        // A legacy item that cannot be read now is not "no legacy item": copying nothing would
        // create the own item and the earlier passwords would never be taken over.
        ItemRead legacy;
        if (auto failure = access.read(*legacyService, account, legacy))
            return failure;
        if (legacy.state == ItemRead::State::Present) {
            current.map = std::move(legacy.map);
            current.fromLegacy = true;
        }
    }
    return std::nullopt;
}

// The one thread that talks to the Secret Service, never destroyed: at exit it may still sit
// in a call to a daemon that does not answer, and joining it would hold the exit up.
SerialQueue &keyringThread()
{
    static auto *queue = new SerialQueue("keyring");
    return *queue;
}

// When the keyring thread began the call it is in now; nothing while it is idle. A caller gives
// up only when one call has been going on for the whole wait: a long line of calls behind a
// healthy service (an import, many cameras starting at once) is not a service that does not
// answer.
class KeyringProgress
{
public:
    void begin()
    {
        std::lock_guard guard(m_lock);
        m_busySince = std::chrono::steady_clock::now();
    }
    void end()
    {
        std::lock_guard guard(m_lock);
        m_busySince.reset();
    }
    std::optional<std::chrono::steady_clock::time_point> busySince() const
    {
        std::lock_guard guard(m_lock);
        return m_busySince;
    }

private:
    mutable std::mutex m_lock;
    std::optional<std::chrono::steady_clock::time_point> m_busySince;
};

KeyringProgress &keyringProgress()
{
    static auto *progress = new KeyringProgress;
    return *progress;
}

// One operation handed to the keyring thread and the caller waiting for it.
template<typename Result>
struct KeyringCall
{
    std::mutex lock;
    std::condition_variable finished;
    std::optional<Result> result;
    bool abandoned = false; // the caller stopped waiting
};

template<typename Result>
bool answeredNotInTime(const Result &result)
{
    return !result.ok() && result.error().kind == SecretStoreError::Kind::NotAnswering;
}

// Runs `work` on the keyring thread behind everything asked for before it, and waits until the
// keyring thread has spent `wait` on one call without an answer. A read nobody waits for any
// more is skipped; a change runs whatever happens to its caller and is repeated while the
// service does not answer, so changes land, and land in order.
template<typename Result>
Result onKeyringThread(std::function<Result()> work, bool isChange, std::chrono::milliseconds wait)
{
    auto call = std::make_shared<KeyringCall<Result>>();
    keyringThread().async([call, work = std::move(work), isChange] {
        if (!isChange) {
            std::lock_guard guard(call->lock);
            if (call->abandoned)
                return;
        }
        keyringProgress().begin();
        Result result = work();
        for (int attempt = 2; isChange && answeredNotInTime(result); ++attempt) {
            keyringProgress().end();
            qCWarning(logStorage) << "the keyring is not answering; trying the change again, attempt"
                                  << attempt;
            std::this_thread::sleep_for(std::chrono::seconds(1));
            keyringProgress().begin();
            result = work();
        }
        keyringProgress().end();
        std::lock_guard guard(call->lock);
        if (call->abandoned && isChange && !result.ok())
            qCWarning(logStorage) << "a keyring change made after its caller gave up failed:"
                                  << result.error().message;
        call->result.emplace(std::move(result));
        call->finished.notify_all();
    });

    std::unique_lock guard(call->lock);
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (!call->result) {
        if (call->finished.wait_until(guard, deadline) != std::cv_status::timeout || call->result)
            continue;
        const auto now = std::chrono::steady_clock::now();
        const auto busySince = keyringProgress().busySince();
        if (busySince && now - *busySince >= wait) {
            call->abandoned = true;
            qCWarning(logStorage) << "the keyring did not answer within" << wait.count() << "ms";
            return notAnswering();
        }
        deadline = busySince.value_or(now) + wait;
    }
    return std::move(*call->result);
}

} // namespace

KeychainCredentialStore::KeychainCredentialStore(QString service, QString account,
                                                 std::optional<QString> legacyService,
                                                 std::chrono::milliseconds answerWait)
    : m_service(std::move(service))
    , m_account(std::move(account))
    , m_legacyService(std::move(legacyService))
    , m_answerWait(answerWait)
{ }

KeychainCredentialStore KeychainCredentialStore::application()
{
    return KeychainCredentialStore(QLatin1String(kService), QLatin1String(kAccount),
                                   QLatin1String(kLegacyService));
}

std::mutex &KeychainCredentialStore::itemLock()
{
    static std::mutex lock;
    return lock;
}

SecretRead KeychainCredentialStore::secret(const QString &key)
{
    // The work holds copies: the caller (and this store) may be gone when it runs.
    const KeychainCredentialStore self = *this;
    return onKeyringThread<SecretRead>([self, key] { return self.readNow(key); }, false, m_answerWait);
}

SecretWrite KeychainCredentialStore::setSecret(const std::optional<QString> &text, const QString &key)
{
    const KeychainCredentialStore self = *this;
    return onKeyringThread<SecretWrite>(
        [self, text, key] {
            return self.changeNow([&](QMap<QString, QString> &map) {
                if (text)
                    map.insert(key, *text);
                else
                    map.remove(key);
            });
        },
        true, m_answerWait);
}

SecretRead KeychainCredentialStore::password(const QUuid &cameraId)
{
    return secret(uuidText(cameraId));
}

QCoro::Task<SecretRead> KeychainCredentialStore::readPassword(QUuid cameraId)
{
    // Made before the co_await, not inside it: g++ 12 destroys a temporary of the awaited
    // expression twice, and the copy of the store in the lambda would lose a reference.
    auto reading = onWorkerThread([self = *this, cameraId]() mutable { return self.password(cameraId); });
    co_return co_await std::move(reading);
}

SecretWrite KeychainCredentialStore::setPassword(const QString &password, const QUuid &cameraId)
{
    return setSecret(password, uuidText(cameraId));
}

SecretWrite KeychainCredentialStore::removePassword(const QUuid &cameraId)
{
    return setSecret(std::nullopt, uuidText(cameraId));
}

SecretWrite KeychainCredentialStore::setPasswords(const QList<std::pair<QUuid, QString>> &passwords)
{
    const KeychainCredentialStore self = *this;
    return onKeyringThread<SecretWrite>(
        [self, passwords] {
            return self.changeNow([&](QMap<QString, QString> &map) {
                for (const auto &[cameraId, password] : passwords)
                    map.insert(uuidText(cameraId), password);
            });
        },
        true, m_answerWait);
}

SecretRead KeychainCredentialStore::readNow(const QString &key) const
{
    std::lock_guard guard(itemLock());
    ItemAccess access;
    CurrentMap current;
    if (auto failure = readCurrent(access, m_service, m_account, m_legacyService, current))
        return *failure;
    if (current.fromLegacy) {
        if (auto failure = access.writeAll(m_service, m_account, current.map, current.own))
            qCWarning(logStorage) << "copying the earlier keyring item failed:" << failure->message;
    }
    const auto found = current.map.constFind(key);
    if (found == current.map.constEnd())
        return std::optional<QString>();
    return std::optional<QString>(*found);
}

SecretWrite
KeychainCredentialStore::changeNow(const std::function<void(QMap<QString, QString> &)> &change) const
{
    std::lock_guard guard(itemLock());
    ItemAccess access;
    CurrentMap current;
    if (auto failure = readCurrent(access, m_service, m_account, m_legacyService, current))
        return *failure;
    change(current.map);
    // Written also when nothing changed; one write carries a legacy copy and the change together.
    if (auto failure = access.writeAll(m_service, m_account, current.map, current.own)) {
        qCWarning(logStorage) << "keyring write failed:" << failure->message;
        return *failure;
    }
    return SecretStored {};
}

std::optional<QMap<QString, QString>> KeychainCredentialStore::decodeMap(const QByteArray &bytes)
{
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    QMap<QString, QString> map;
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isString())
            return std::nullopt;
        map.insert(it.key(), it.value().toString());
    }
    return map;
}

QByteArray KeychainCredentialStore::encodeMap(const QMap<QString, QString> &map)
{
    QJsonObject object;
    for (auto it = map.begin(); it != map.end(); ++it)
        object.insert(it.key(), it.value());
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace daze

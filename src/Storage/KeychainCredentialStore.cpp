#include "Storage/KeychainCredentialStore.h"

#include "Base/UuidText.h"
#include "Storage/StorageLog.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <libsecret/secret.h>

#include <memory>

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

// A missing or unreachable service daemon, as opposed to one that answered with an error.
bool isUnreachable(const GError *error)
{
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT:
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
            || error->code == G_IO_ERROR_CONNECTION_REFUSED || error->code == G_IO_ERROR_TIMED_OUT);
}

SecretStoreError unavailable(const GErrorSlot &error)
{
    return {
        SecretStoreError::Kind::Unavailable,
        QStringLiteral("The system keyring (Secret Service) is not available: %1").arg(error.message())
    };
}

SecretStoreError readFailed(const GErrorSlot &error)
{
    if (error.get() && isUnreachable(error.get()))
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
                return writeFailed(error.message());
            return std::nullopt;
        }
        Attributes attributes(service, account);
        if (!secret_service_store_sync(m_service.get(), itemSchema(), attributes.table(),
                                       SECRET_COLLECTION_DEFAULT, "Lumora-DAZE saved passwords", value.get(),
                                       nullptr, error.out()))
            return writeFailed(error.message());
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

} // namespace

KeychainCredentialStore::KeychainCredentialStore(QString service, QString account,
                                                 std::optional<QString> legacyService)
    : m_service(std::move(service))
    , m_account(std::move(account))
    , m_legacyService(std::move(legacyService))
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

SecretWrite KeychainCredentialStore::setSecret(const std::optional<QString> &text, const QString &key)
{
    std::lock_guard guard(itemLock());
    ItemAccess access;
    CurrentMap current;
    if (auto failure = readCurrent(access, m_service, m_account, m_legacyService, current))
        return *failure;
    if (text)
        current.map.insert(key, *text);
    else
        current.map.remove(key);
    // Written also when nothing changed; one write carries a legacy copy and the change together.
    if (auto failure = access.writeAll(m_service, m_account, current.map, current.own)) {
        qCWarning(logStorage) << "keyring write failed:" << failure->message;
        return *failure;
    }
    return SecretStored {};
}

SecretRead KeychainCredentialStore::password(const QUuid &cameraId)
{
    return secret(uuidText(cameraId));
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
    std::lock_guard guard(itemLock());
    ItemAccess access;
    CurrentMap current;
    if (auto failure = readCurrent(access, m_service, m_account, m_legacyService, current))
        return *failure;
    for (const auto &[cameraId, password] : passwords)
        current.map.insert(uuidText(cameraId), password);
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

/*
 * Talks to the Secret Service through libsecret and GDBus, so tests can seed, inspect and delete
 * items and lock a private collection without going through the credential store; the macro is
 * required for libsecret's unstable API used here. Each helper opens a SecretService proxy for its
 * own calls, and failures throw std::runtime_error carrying the GError text, which gtest reports
 * as a failed test. TestKeyring creates its collection through gnome-keyring's internal interface
 * with a fixed master password, so unlock() can reuse that password without a prompt.
 */
#define SECRET_API_SUBJECT_TO_CHANGE
#include "KeyringHelper.h"

#include <QUuid>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <stdexcept>

namespace daze::test {

namespace {

// Fixed, so unlock() can open any collection the constructor created.
constexpr auto kMasterPassword = "daze-test-keyring";

// Copies the message out before freeing the error, then throws; a null error gives "no error".
[[noreturn]] void fail(const char *what, GError *error)
{
    const std::string text = std::string(what) + ": " + (error ? error->message : "no error");
    if (error)
        g_error_free(error);
    throw std::runtime_error(text);
}

SecretService *service()
{
    GError *error = nullptr;
    // An open session is needed to transfer secrets; the caller owns the returned reference and
    // must unref it.
    SecretService *svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!svc)
        fail("secret_service_get_sync", error);
    return svc;
}

// The table borrows the byte arrays' buffers and frees nothing, so both arrays must outlive it. A
// null account leaves the attribute out, so clearRaw matches on service alone.
GHashTable *attributes(const QByteArray &service, const QByteArray &account)
{
    GHashTable *table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char *>("service"), const_cast<char *>(service.constData()));
    if (!account.isNull())
        g_hash_table_insert(table, const_cast<char *>("account"), const_cast<char *>(account.constData()));
    return table;
}

GVariant *masterSecret(SecretService *svc)
{
    // A length of -1 makes libsecret measure the NUL-terminated password.
    SecretValue *value = secret_value_new(kMasterPassword, -1, "text/plain");
    // Encodes the password as a session secret of type (oayays), the form the @(oayays) slot in
    // the keyring calls expects.
    GVariant *encoded = secret_service_encode_dbus_secret(svc, value);
    secret_value_unref(value);
    return encoded;
}

GVariant *callKeyring(const char *method, GVariant *parameters, const GVariantType *replyType)
{
    SecretService *svc = service();
    GError *error = nullptr;
    // Bounded at 10 s; the proxy is released before a failure throws.
    GVariant *reply = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(G_DBUS_PROXY(svc)), "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", method, parameters, replyType,
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    g_object_unref(svc);
    if (!reply)
        fail(method, error);
    return reply;
}

} // namespace

QList<RawItem> rawItems(const QString &serviceName, const QString &account)
{
    SecretService *svc = service();
    const QByteArray s = serviceName.toUtf8(), a = account.toUtf8();
    GHashTable *attrs = attributes(s, a);
    GError *error = nullptr;
    // SECRET_SEARCH_ALL returns every match rather than the first, and LOAD_SECRETS fetches
    // secrets for unlocked items; without the unlock flag, locked items come back as they are.
    GList *items = secret_service_search_sync(
        svc, nullptr, attrs, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
        nullptr, &error);
    g_hash_table_unref(attrs);
    g_object_unref(svc);
    // The error is checked rather than the list, because no match also gives a null list.
    if (error)
        fail("secret_service_search_sync", error);
    QList<RawItem> result;
    for (GList *node = items; node; node = node->next) {
        auto *item = SECRET_ITEM(node->data);
        RawItem raw;
        raw.locked = secret_item_get_locked(item);
        const QString path = QString::fromUtf8(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)));
        // An item's object path is its collection's path plus one segment, so cutting at the last
        // slash gives the collection.
        raw.collectionPath = path.left(path.lastIndexOf(QLatin1Char('/')));
        // A locked item has no loaded secret, so its secret stays empty.
        if (SecretValue *value = secret_item_get_secret(item)) {
            gsize length = 0;
            const gchar *data = secret_value_get(value, &length);
            raw.secret = QByteArray(data, qsizetype(length));
            secret_value_unref(value);
        }
        result.append(raw);
    }
    // The list holds one reference per item, released here.
    g_list_free_full(items, g_object_unref);
    return result;
}

std::optional<QByteArray> rawSecret(const QString &serviceName, const QString &account)
{
    std::optional<QByteArray> found;
    // Locked items are skipped, so a locked item alone reads as nothing; two unlocked matches fail
    // the test and the last one wins.
    for (const RawItem &item : rawItems(serviceName, account)) {
        if (item.locked)
            continue;
        EXPECT_FALSE(found) << "more than one unlocked item for " << serviceName.toStdString();
        found = item.secret;
    }
    return found;
}

void storeRaw(const QString &serviceName, const QString &account, const QByteArray &secret,
              const QString &collection)
{
    SecretService *svc = service();
    const QByteArray s = serviceName.toUtf8(), a = account.toUtf8(), c = collection.toUtf8();
    GHashTable *attrs = attributes(s, a);
    SecretValue *value = secret_value_new(secret.constData(), secret.size(), "text/plain");
    GError *error = nullptr;
    // Without a schema the attributes are stored exactly as given. The collection is either an
    // alias such as "default" or an object path such as TestKeyring::path().
    const bool stored = secret_service_store_sync(svc, nullptr, attrs, c.constData(), "daze test item", value,
                                                  nullptr, &error);
    secret_value_unref(value);
    g_hash_table_unref(attrs);
    g_object_unref(svc);
    if (!stored)
        fail("secret_service_store_sync", error);
}

void clearRaw(const QString &serviceName)
{
    SecretService *svc = service();
    const QByteArray s = serviceName.toUtf8();
    GHashTable *attrs = attributes(s, QByteArray());
    GError *error = nullptr;
    // Any error is freed and ignored, so teardown never throws here.
    secret_service_clear_sync(svc, nullptr, attrs, nullptr, &error);
    g_hash_table_unref(attrs);
    g_object_unref(svc);
    if (error)
        g_error_free(error);
}

TestKeyring::TestKeyring()
{
    SecretService *svc = service();
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    const QByteArray label = ("daze-test-" + QUuid::createUuid().toString(QUuid::WithoutBraces)).toUtf8();
    // A fresh label for each instance keeps parallel test keyrings apart.
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string(label.constData()));
    // The reply is the new collection's object path, which storeRaw uses as the collection and
    // lock, unlock and delete use as their target.
    GVariant *reply = callKeyring("CreateWithMasterPassword",
                                  g_variant_new("(a{sv}@(oayays))", &properties, masterSecret(svc)),
                                  G_VARIANT_TYPE("(o)"));
    g_object_unref(svc);
    const gchar *path = nullptr;
    // "&o" borrows the string from the reply, so it is copied into m_path before the reply is
    // freed.
    g_variant_get(reply, "(&o)", &path);
    m_path = QString::fromUtf8(path);
    g_variant_unref(reply);
}

TestKeyring::~TestKeyring()
{
    SecretService *svc = service();
    const QByteArray path = m_path.toUtf8();
    GError *error = nullptr;
    // Deletes through the standard Collection interface; errors are freed and dropped because a
    // destructor must not throw.
    GVariant *reply = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(G_DBUS_PROXY(svc)), "org.freedesktop.secrets", path.constData(),
        "org.freedesktop.Secret.Collection", "Delete", nullptr, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
        10000, nullptr, &error);
    if (reply)
        g_variant_unref(reply);
    if (error)
        g_error_free(error);
    g_object_unref(svc);
}

void TestKeyring::lock()
{
    SecretService *svc = service();
    const QByteArray path = m_path.toUtf8();
    const gchar *paths[] = { path.constData(), nullptr };
    GError *error = nullptr;
    gchar **locked = nullptr;
    // Locking one path must report exactly one locked object; any other count throws.
    const gint count = secret_service_lock_dbus_paths_sync(svc, paths, nullptr, &locked, &error);
    g_strfreev(locked);
    g_object_unref(svc);
    if (count != 1)
        fail("secret_service_lock_dbus_paths_sync", error);
}

void TestKeyring::unlock()
{
    SecretService *svc = service();
    const QByteArray path = m_path.toUtf8();
    // A null reply type accepts any reply.
    GVariant *reply
        = callKeyring("UnlockWithMasterPassword",
                      g_variant_new("(o@(oayays))", path.constData(), masterSecret(svc)), nullptr);
    g_object_unref(svc);
    g_variant_unref(reply);
}

} // namespace daze::test

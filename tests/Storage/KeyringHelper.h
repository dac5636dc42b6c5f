#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace daze::test {

// Direct access to the Secret Service for checking what the credential store left there,
// without going through the store itself.
struct RawItem
{
    QByteArray secret; // empty while locked
    bool locked = false;
    QString collectionPath;
};

// Items whose "service" and "account" attributes match, locked ones included.
QList<RawItem> rawItems(const QString &service, const QString &account);
// The one unlocked item's secret, or nothing when there is none.
std::optional<QByteArray> rawSecret(const QString &service, const QString &account);
// Stores an item the way other tools do: only the two attributes, no schema name.
void storeRaw(const QString &service, const QString &account, const QByteArray &secret,
              const QString &collection = QStringLiteral("default"));
// Deletes every unlocked item with this service attribute.
void clearRaw(const QString &service);

// A keyring of its own, so that locking it leaves the default keyring (which parallel
// tests use) alone. Created and unlocked with a password through gnome-keyring's
// prompt-free interface; deleted on destruction.
class TestKeyring
{
public:
    TestKeyring();
    ~TestKeyring();
    TestKeyring(const TestKeyring &) = delete;
    TestKeyring &operator=(const TestKeyring &) = delete;

    const QString &path() const { return m_path; }
    void lock();
    void unlock();

private:
    QString m_path;
};

} // namespace daze::test

#include "Protocols/NVR/NVRControlConnectionPool.h"

#include "Protocols/NVR/NVRConnectionError.h"
#include "Protocols/NVR/NVRControlConnection.h"
#include "Protocols/NVR/NVRLog.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

namespace daze {

NVRControlConnectionPool::NVRControlConnectionPool(NVRWire::OpenContext context, QObject *parent)
    : QObject(parent)
    , m_context(context)
{ }

NVRControlConnectionPool::~NVRControlConnectionPool() = default;

NVRControlConnectionPool &NVRControlConnectionPool::shared()
{
    static auto *pool = new NVRControlConnectionPool();
    return *pool;
}

bool NVRControlConnectionPool::hasEntry(const QString &host, quint16 port, const QString &username) const
{
    return m_tasks.contains(Key { host, port, username });
}

std::shared_ptr<NVRControlConnectionPool::Login> NVRControlConnectionPool::startLogin(const Key &key,
                                                                                      const QString &password)
{
    auto login = std::make_shared<Login>();
    login->passwordDigest = NVRControlConnection::digestOf(password);
    ++m_loginsStarted;
    // Runs outside any caller: a slow recorder holds up nobody else's obtain.
    runLogin(login, key.host, key.port, key.username, password, m_context, QPointer(this));
    return login;
}

QCoro::Task<> NVRControlConnectionPool::runLogin(std::shared_ptr<Login> login, QString host, quint16 port,
                                                 QString username, QString password,
                                                 NVRWire::OpenContext context,
                                                 QPointer<NVRControlConnectionPool> pool)
{
    try {
        login->connection
            = co_await NVRControlConnection::open(host, port, username, password, context, pool);
    } catch (...) {
        login->failure = std::current_exception();
    }
    finish(login);
}

void NVRControlConnectionPool::finish(const std::shared_ptr<Login> &login)
{
    login->done = true;
    for (auto handle : std::exchange(login->waiters, {})) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [login, handle] { handle.resume(); }, Qt::QueuedConnection);
    }
}

QCoro::Task<std::shared_ptr<NVRControlConnection>>
NVRControlConnectionPool::obtain(QString host, quint16 port, QString username, QString password)
{
    QPointer self(this);
    const Key key { host, port, username };
    const QByteArray digest = NVRControlConnection::digestOf(password);
    for (int round = 0; round < kObtainRounds; ++round) {
        bool ownLoginOnly = false;
        if (const auto existing = m_tasks.value(key)) {
            co_await Join { existing.get() };
            if (!self)
                throw NVRConnectionError(NVRConnectionError::Kind::notConnected, QStringLiteral("pool gone"));
            if (existing->connection) {
                if (existing->passwordDigest != digest)
                    ownLoginOnly = true; // that login proves nothing about this password
                else if (existing->connection->retainIfUsable())
                    co_return existing->connection;
            }
        }
        const auto login = startLogin(key, password);
        if (!ownLoginOnly)
            m_tasks.insert(key, login);
        co_await Join { login.get() };
        if (!self)
            throw NVRConnectionError(NVRConnectionError::Kind::notConnected, QStringLiteral("pool gone"));
        if (login->failure) {
            if (m_tasks.value(key) == login)
                m_tasks.remove(key);
            std::rethrow_exception(login->failure);
        }
        if (login->connection->retainIfUsable()) {
            if (ownLoginOnly) {
                qCInfo(logNVR).noquote() << "control connection to" << host << "replaced after a login with"
                                         << "another password";
                m_tasks.insert(key, login);
            }
            co_return login->connection;
        }
        if (m_tasks.value(key) == login)
            m_tasks.remove(key);
    }
    throw NVRConnectionError(NVRConnectionError::Kind::notConnected,
                             QStringLiteral("every new control connection ended at once"),
                             QStringLiteral("NVR %1:%2").arg(host).arg(port));
}

QCoro::Task<> NVRControlConnectionPool::remove(QString host, quint16 port, QString username,
                                               const NVRControlConnection *ifCurrent)
{
    QPointer self(this);
    const Key key { host, port, username };
    const auto login = m_tasks.value(key);
    if (!login)
        co_return;
    co_await Join { login.get() };
    if (!self)
        co_return;
    if (login->connection.get() == ifCurrent && m_tasks.value(key) == login)
        m_tasks.remove(key);
}

} // namespace daze

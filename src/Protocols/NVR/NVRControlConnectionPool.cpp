#include "Protocols/NVR/NVRControlConnectionPool.h"

#include "Protocols/NVR/NVRConnectionError.h"
#include "Protocols/NVR/NVRControlConnection.h"
#include "Protocols/NVR/NVRLog.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

namespace daze {

namespace {

// QCoro 0.8 moves from an lvalue handed to co_return (its return_value(U &&) moves whatever it
// gets): the shared login keeps its connection only when a copy is returned.
std::shared_ptr<NVRControlConnection> copyOf(const std::shared_ptr<NVRControlConnection> &connection)
{
    return connection;
}

// A login the recorder let time out: whoever waited for it would wait as long for its own.
bool isSilence(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const NVRConnectionError &e) {
        return e.kind() == NVRConnectionError::Kind::timedOut;
    } catch (...) {
        return false;
    }
}

} // namespace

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
        // Declared apart from the condition: g++ 12 mishandles a condition variable that lives
        // across a suspension.
        const std::shared_ptr<Login> existing = m_tasks.value(key);
        if (existing) {
            co_await Join { existing.get() };
            if (!self)
                throw NVRConnectionError(NVRConnectionError::Kind::notConnected, QStringLiteral("pool gone"));
            if (existing->connection) {
                if (existing->passwordDigest != digest)
                    ownLoginOnly = true; // that login proves nothing about this password
                else if (existing->connection->retainIfUsable())
                    co_return copyOf(existing->connection);
            } else if (isSilence(existing->failure)) {
                // The recorder did not answer the login this caller waited for; a login of its
                // own would wait as long again for the same silence.
                std::rethrow_exception(existing->failure);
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
            co_return copyOf(login->connection);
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

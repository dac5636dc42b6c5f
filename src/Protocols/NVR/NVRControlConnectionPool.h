#pragma once

#include "Protocols/NVR/NVRWire.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <coroutine>
#include <exception>
#include <memory>
#include <vector>

namespace daze {

class NVRControlConnection;

// One logged-in NVRControlConnection per recorder (host, port) and user name, shared by every
// live tile, recording search and playback of that recorder instead of a login each.
//
// - obtain() hands out a usable connection with one reference taken for the caller (who
//   release()s it once). Callers that arrive while a login for their key runs wait for that
//   same login: one login serves them all, each takes its own reference.
// - Failures are never cached: the caller that started a failed login removes its entry and
//   throws; one that only joined it starts a login of its own, unless the recorder let that
//   login time out: then it throws the same time-out (a login of its own would only wait as
//   long again).
// - The password is no part of the key, but a connection remembers a SHA-256 of the password
//   it logged in with: a caller with another password logs in afresh with its own, and that
//   connection takes the entry on success (the old one lives on with its holders). A wrong
//   password never rides on someone else's login.
// - A connection forgets itself through remove(…, ifCurrent) when it tears down; remove waits
//   for a login in progress under that key and leaves an entry that yields another connection.
// - A freshly opened connection that is already unusable makes obtain start over, at most three
//   rounds, then it fails with the client's notConnected.
//
// Main thread. The pool holds no timers and never closes a connection itself.
class NVRControlConnectionPool : public QObject
{
    Q_OBJECT

public:
    static constexpr int kObtainRounds = 3;

    explicit NVRControlConnectionPool(NVRWire::OpenContext context = NVRWire::OpenContext::shared(),
                                      QObject *parent = nullptr);
    ~NVRControlConnectionPool() override;

    // The process-wide pool.
    static NVRControlConnectionPool &shared();

    // Throws what NVRControlConnection::open() throws.
    QCoro::Task<std::shared_ptr<NVRControlConnection>> obtain(QString host, quint16 port, QString username,
                                                              QString password);
    // Forgets the entry of the key when its login yields exactly `ifCurrent`.
    QCoro::Task<> remove(QString host, quint16 port, QString username, const NVRControlConnection *ifCurrent);

    // For tests and diagnostics.
    int loginsStarted() const { return m_loginsStarted; }
    bool hasEntry(const QString &host, quint16 port, const QString &username) const;

private:
    struct Key
    {
        QString host;
        quint16 port = 0;
        QString username;
        friend bool operator==(const Key &, const Key &) = default;
        friend size_t qHash(const Key &key, size_t seed = 0) noexcept
        {
            return qHashMulti(seed, key.host, key.port, key.username);
        }
    };
    // A login that several callers may await: a QCoro::Task can be awaited only once.
    struct Login
    {
        bool done = false;
        std::shared_ptr<NVRControlConnection> connection;
        std::exception_ptr failure;
        QByteArray passwordDigest;
        std::vector<std::coroutine_handle<>> waiters;
    };
    struct Join
    {
        Login *login;
        bool await_ready() const noexcept { return login->done; }
        void await_suspend(std::coroutine_handle<> handle) { login->waiters.push_back(handle); }
        void await_resume() const noexcept { }
    };

    std::shared_ptr<Login> startLogin(const Key &key, const QString &password);
    static QCoro::Task<> runLogin(std::shared_ptr<Login> login, QString host, quint16 port, QString username,
                                  QString password, NVRWire::OpenContext context,
                                  QPointer<NVRControlConnectionPool> pool);
    static void finish(const std::shared_ptr<Login> &login);

    NVRWire::OpenContext m_context;
    QHash<Key, std::shared_ptr<Login>> m_tasks;
    int m_loginsStarted = 0;
};

} // namespace daze

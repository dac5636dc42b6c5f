#include "Net/PeerSocket.h"

#include "Base/Cancellation.h"
#include "Net/NetLog.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QHostAddress>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace daze {

namespace {

QString peerOf(const QAbstractSocket *socket)
{
    return socket ? socket->peerAddress().toString() + u':' + QString::number(socket->peerPort()) : QString();
}

QString waiting(qint64 bytes)
{
    return QStringLiteral("%1 KiB waiting").arg((bytes + 1023) / 1024);
}

} // namespace

// ---- the kernel's checks ----

bool PeerLiveness::watch(QAbstractSocket &socket)
{
    const qintptr descriptor = socket.socketDescriptor();
    if (descriptor < 0) {
        qCWarning(logNet).noquote() << "no descriptor to watch the peer" << peerOf(&socket);
        return false;
    }
    const auto set = [descriptor](int level, int option, int value, const char *name) {
        if (::setsockopt(int(descriptor), level, option, &value, sizeof value) == 0)
            return true;
        qCWarning(logNet).noquote() << "could not set" << name << ":" << std::strerror(errno);
        return false;
    };
    bool ok = set(SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE");
    ok = set(IPPROTO_TCP, TCP_KEEPIDLE, int(kKeepAliveIdle.count()), "TCP_KEEPIDLE") && ok;
    ok = set(IPPROTO_TCP, TCP_KEEPINTVL, int(kKeepAliveInterval.count()), "TCP_KEEPINTVL") && ok;
    ok = set(IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes, "TCP_KEEPCNT") && ok;
    const int userTimeoutMs = int(std::chrono::milliseconds(kUnacknowledgedLimit).count());
    ok = set(IPPROTO_TCP, TCP_USER_TIMEOUT, userTimeoutMs, "TCP_USER_TIMEOUT") && ok;
    return ok;
}

bool setReceiveLowWater(QAbstractSocket &socket, int bytes)
{
    const qintptr descriptor = socket.socketDescriptor();
    if (descriptor < 0)
        return false;
    const int value = std::max(1, bytes);
    return ::setsockopt(int(descriptor), SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0;
}

// ---- the write side ----

struct WriteBacklog::State
{
    Clock *clock;
    std::function<void(const QString &)> onStall;
    QPointer<QAbstractSocket> socket;
    std::shared_ptr<Cancellation> stop = std::make_shared<Cancellation>();
    MonotonicTime lastProgress {};
    bool watching = false;
    bool stalled = false;
};

WriteBacklog::WriteBacklog(Clock &clock, std::function<void(const QString &why)> onStall)
    : m_state(std::make_shared<State>())
{
    m_state->clock = &clock;
    m_state->onStall = std::move(onStall);
}

WriteBacklog::~WriteBacklog()
{
    m_state->onStall = nullptr;
    m_state->stop->cancel();
}

void WriteBacklog::attach(QAbstractSocket *socket)
{
    m_state->stop->cancel(); // a watch of an earlier socket ends
    m_state->stop = std::make_shared<Cancellation>();
    m_state->watching = false;
    m_state->stalled = false;
    m_state->socket = socket;
    std::weak_ptr<State> weak = m_state;
    QObject::connect(socket, &QIODevice::bytesWritten, socket, [weak] {
        if (const auto state = weak.lock())
            state->lastProgress = state->clock->now();
    });
}

bool WriteBacklog::isStalled() const
{
    return m_state->stalled;
}

bool WriteBacklog::write(const QByteArray &bytes)
{
    QAbstractSocket *socket = m_state->socket;
    if (!socket || m_state->stalled)
        return false;
    const qint64 after = socket->bytesToWrite() + bytes.size();
    if (after > kLimit) {
        stall(m_state, QStringLiteral("stopped taking data (%1)").arg(waiting(after)));
        return false;
    }
    if (socket->write(bytes) != bytes.size())
        return false;
    // What the system takes goes now; only what it refuses waits and is watched.
    socket->flush();
    if (!m_state->watching && socket->bytesToWrite() > 0) {
        m_state->watching = true;
        m_state->lastProgress = m_state->clock->now();
        watch(m_state, m_state->stop);
    }
    return true;
}

QCoro::Task<> WriteBacklog::watch(std::shared_ptr<State> state, std::shared_ptr<Cancellation> stop)
{
    for (;;) {
        QCoro::Task<bool> sleeping = state->clock->sleepUnlessCancelled(kTick, stop);
        if (!co_await std::move(sleeping))
            co_return; // whoever stopped it has reset the state
        QAbstractSocket *socket = state->socket;
        if (!socket || state->stalled || socket->bytesToWrite() == 0) {
            state->watching = false;
            co_return;
        }
        if (state->clock->now() - state->lastProgress >= kStallLimit) {
            stall(state,
                  QStringLiteral("took nothing for %1 s (%2)")
                      .arg(kStallLimit.count())
                      .arg(waiting(socket->bytesToWrite())));
            state->watching = false;
            co_return;
        }
    }
}

void WriteBacklog::stall(const std::shared_ptr<State> &state, const QString &why)
{
    if (state->stalled)
        return;
    state->stalled = true;
    qCWarning(logNet).noquote() << "peer" << peerOf(state->socket) << why;
    if (const auto onStall = state->onStall)
        onStall(why);
}

} // namespace daze

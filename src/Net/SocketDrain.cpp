#include "Net/SocketDrain.h"

#include "Base/Cancellation.h"
#include "Base/Clock.h"
#include "Base/SignalWake.h"

#include <QAbstractSocket>
#include <QCoreApplication>
#include <QPointer>
#include <QSslSocket>
#include <QTimer>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <memory>
#include <optional>

namespace daze::SocketDrain {

namespace {

// Wakes the waiting drain: a byte left, the socket's state changed, or the limit passed.
class Wake : public QObject
{
    Q_OBJECT
Q_SIGNALS:
    void poke();
};

// Since when a socket has held back some of what was written to it, across drains: kept as a
// child of the socket, so it lives and dies with it.
class Backlog : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    std::optional<MonotonicTime> since;
};

Backlog &backlogOf(QAbstractSocket &socket)
{
    if (auto *found = socket.findChild<Backlog *>(QString(), Qt::FindDirectChildrenOnly))
        return *found;
    return *new Backlog(&socket);
}

// What the system holds that it has not put on the wire yet: while the peer reads, that is
// nothing or a moment's worth; once the peer's window closes it only grows.
int unsentBySystem(const QAbstractSocket &socket)
{
    const qintptr descriptor = socket.socketDescriptor();
    int bytes = 0;
    if (descriptor < 0 || ::ioctl(int(descriptor), SIOCOUTQNSD, &bytes) != 0)
        return 0;
    return bytes;
}

// A socket that stalled is reset when it closes: a graceful close would leave the system
// trying to deliver the backlog, and the peer waiting for the end behind it, for minutes.
void resetWhenClosed(QAbstractSocket &socket)
{
    const qintptr descriptor = socket.socketDescriptor();
    if (descriptor < 0)
        return;
    const linger immediately { 1, 0 };
    ::setsockopt(int(descriptor), SOL_SOCKET, SO_LINGER, &immediately, sizeof immediately);
}

qint64 pending(const QAbstractSocket &socket)
{
    const auto *encrypted = qobject_cast<const QSslSocket *>(&socket);
    return socket.bytesToWrite() + (encrypted ? encrypted->encryptedBytesToWrite() : 0);
}

QCoro::Task<> watch(Clock &clock, std::chrono::milliseconds limit, std::shared_ptr<Cancellation> stop,
                    std::shared_ptr<bool> fired, QPointer<Wake> wake)
{
    const bool passed = co_await clock.sleepUnlessCancelled(limit, stop);
    if (!passed || stop->isCancelled())
        co_return;
    *fired = true;
    if (wake)
        Q_EMIT wake->poke();
}

} // namespace

QCoro::Task<Outcome> drain(QAbstractSocket *target, Clock &clock, std::chrono::milliseconds stallLimit)
{
    const QPointer<QAbstractSocket> socket(target);
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        co_return Outcome::closed;
    socket->flush();
    // The stall counts from the first write that could not go out at once, in our buffers or the
    // system's: a peer that stopped reading first fills its own receive buffer and then ours,
    // each taking seconds of a slow stream, and a progress count started only once ours is full
    // would add all of that (and start afresh whenever a closed window lets a few bytes through).
    // A write that finds everything out again ends the backlog.
    const QPointer<Backlog> backlog(&backlogOf(*socket));
    if (pending(*socket) == 0 && unsentBySystem(*socket) == 0)
        backlog->since.reset();
    else if (!backlog->since)
        backlog->since = clock.now();
    if (pending(*socket) == 0)
        co_return Outcome::drained;

    Wake wake;
    QObject::connect(socket, &QAbstractSocket::bytesWritten, &wake, &Wake::poke);
    if (auto *encrypted = qobject_cast<QSslSocket *>(socket.data()))
        QObject::connect(encrypted, &QSslSocket::encryptedBytesWritten, &wake, &Wake::poke);
    QObject::connect(socket, &QAbstractSocket::stateChanged, &wake, &Wake::poke);
    QObject::connect(socket, &QObject::destroyed, &wake, &Wake::poke);

    const auto stop = std::make_shared<Cancellation>();
    const auto fired = std::make_shared<bool>(false);
    const auto waited = clock.now() - *backlog->since;
    // Once the limit has passed, later sends fail at once, without another wait on the clock.
    if (waited >= stallLimit)
        *fired = true;
    else
        watch(clock, std::chrono::ceil<std::chrono::milliseconds>(stallLimit - waited), stop, fired,
              QPointer<Wake>(&wake));
    std::optional<Outcome> outcome;
    for (;;) {
        if (!socket || socket->state() != QAbstractSocket::ConnectedState)
            outcome = Outcome::closed;
        else if (pending(*socket) == 0)
            outcome = Outcome::drained;
        else if (*fired) {
            outcome = Outcome::stalled;
            resetWhenClosed(*socket);
        }
        if (outcome)
            break;
        co_await SignalWake(&wake, &Wake::poke);
    }
    stop->cancel();
    co_return *outcome;
}

void limitSendBuffer(QAbstractSocket *socket, int bytes)
{
    if (!socket)
        return;
    socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, bytes);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
}

bool endAfterPeer(QAbstractSocket *socket, std::chrono::milliseconds linger)
{
    if (!socket || socket->state() != QAbstractSocket::ConnectedState || pending(*socket) > 0)
        return false;
    const qintptr descriptor = socket->socketDescriptor();
    if (descriptor < 0 || ::shutdown(int(descriptor), SHUT_WR) != 0)
        return false;
    socket->setParent(QCoreApplication::instance());
    const auto drop = [socket] { socket->skip(socket->bytesAvailable()); };
    // Runs again from the disconnection that the abort emits; harmless.
    const auto finish = [socket] {
        socket->abort();
        socket->deleteLater();
    };
    QObject::connect(socket, &QIODevice::readyRead, socket, drop);
    // The peer's end (or its reset) arrives as a disconnection or an error; what it sent before
    // has been read and dropped by then, so the close resets nothing.
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, finish);
    QObject::connect(socket, &QAbstractSocket::errorOccurred, socket, finish);
    QTimer::singleShot(linger, socket, finish);
    drop();
    return true;
}

} // namespace daze::SocketDrain

#include "SocketDrain.moc"

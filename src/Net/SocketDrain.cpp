#include "Net/SocketDrain.h"

#include "Base/Cancellation.h"
#include "Base/Clock.h"
#include "Base/SignalWake.h"

#include <QAbstractSocket>
#include <QCoreApplication>
#include <QPointer>
#include <QSslSocket>
#include <QTimer>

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
    if (pending(*socket) == 0)
        co_return Outcome::drained;

    Wake wake;
    auto progress = std::make_shared<quint64>(0);
    const auto left = [progress, &wake] {
        ++*progress;
        Q_EMIT wake.poke();
    };
    QObject::connect(socket, &QAbstractSocket::bytesWritten, &wake, left);
    if (auto *encrypted = qobject_cast<QSslSocket *>(socket.data()))
        QObject::connect(encrypted, &QSslSocket::encryptedBytesWritten, &wake, left);
    QObject::connect(socket, &QAbstractSocket::stateChanged, &wake, &Wake::poke);
    QObject::connect(socket, &QObject::destroyed, &wake, &Wake::poke);

    for (;;) {
        const auto stop = std::make_shared<Cancellation>();
        const auto fired = std::make_shared<bool>(false);
        watch(clock, stallLimit, stop, fired, QPointer<Wake>(&wake));
        const quint64 seen = *progress;
        std::optional<Outcome> outcome;
        for (;;) {
            if (!socket || socket->state() != QAbstractSocket::ConnectedState)
                outcome = Outcome::closed;
            else if (pending(*socket) == 0)
                outcome = Outcome::drained;
            else if (*progress == seen && *fired) {
                outcome = Outcome::stalled;
                resetWhenClosed(*socket);
            }
            if (outcome || *progress != seen)
                break;
            co_await SignalWake(&wake, &Wake::poke);
        }
        stop->cancel();
        if (outcome)
            co_return *outcome;
    }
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

#include "Net/TCPPortProbe.h"

#include "Base/SignalWake.h"

#include <QElapsedTimer>
#include <QTcpSocket>

#include <memory>

namespace daze::TCPPortProbe {

QCoro::Task<bool> isOpen(QString host, quint16 port)
{
    if (port == 0 || host.isEmpty())
        co_return false;

    // Owned here, so no resumed coroutine can outlive it; abort() drops it without a FIN dance.
    auto socket = std::make_unique<QTcpSocket>();
    QElapsedTimer elapsed;
    elapsed.start();
    socket->connectToHost(host, port);

    // Awaiting the connect itself with a timeout waits the whole timeout on a refusal, so the
    // state changes are watched instead: Connected is the answer yes, Unconnected (refused,
    // unresolvable, unreachable) the answer no, and the deadline bounds everything else.
    for (;;) {
        const QAbstractSocket::SocketState state = socket->state();
        if (state == QAbstractSocket::ConnectedState) {
            socket->abort();
            co_return true;
        }
        if (state == QAbstractSocket::UnconnectedState)
            break;
        const auto left = kTimeout - std::chrono::milliseconds(elapsed.elapsed());
        if (left <= std::chrono::milliseconds::zero())
            break;
        // Several state changes may come at once; this wait takes the first and drops the rest.
        co_await SignalWake(socket.get(), &QAbstractSocket::stateChanged,
                            std::chrono::duration_cast<std::chrono::milliseconds>(left));
    }
    socket->abort();
    co_return false;
}

} // namespace daze::TCPPortProbe

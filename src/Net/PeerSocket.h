#pragma once

#include "Base/Clock.h"

#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

class QAbstractSocket;
class QByteArray;

namespace daze {

class Cancellation;

// What every socket to a recorder carries, whatever it speaks: the kernel's own checks that the
// peer is still there, and a bound on what waits to be written to it.
namespace PeerLiveness {

// A peer that vanished without closing (power cut, pulled cable) leaves a connection that the
// kernel keeps for about 15 minutes of retransmissions. With these, data unacknowledged for
// kUnacknowledgedLimit, or an idle connection that answers no keep-alive probe within
// idle + probes × interval, fails the socket.
inline constexpr std::chrono::seconds kUnacknowledgedLimit { 10 };
inline constexpr std::chrono::seconds kKeepAliveIdle { 5 };
inline constexpr std::chrono::seconds kKeepAliveInterval { 2 };
inline constexpr int kKeepAliveProbes = 3;

// Sets SO_KEEPALIVE with those times and TCP_USER_TIMEOUT on a connected socket. False (and a
// log line) when the socket has no descriptor or the system refused an option.
bool watch(QAbstractSocket &socket);

} // namespace PeerLiveness

// How many received bytes it takes to wake the socket's reader (the kernel's SO_RCVLOWAT). A
// bulk stream read in large pieces wakes its thread far less often; the peer's close or an
// error wakes it whatever is waiting. Setting it wakes the reader at once when that many bytes
// are already waiting. False when the socket has no descriptor or the system refused.
bool setReceiveLowWater(QAbstractSocket &socket, int bytes);

// The bytes a connection hands to its socket that the peer has not taken yet. Qt's write
// buffer takes whatever is written, so a peer that stops reading (or a path that stops
// forwarding) would make it grow for ever. A peer counts as stalled when more than kLimit bytes
// would be waiting, or when bytes waited and none were taken for kStallLimit (on the injected
// Clock); the owner is told once, with the reason, and fails its connection.
//
// Lives on the socket's thread. The owner attaches the socket once connected and writes
// through write(); destroying the backlog ends its watch.
class WriteBacklog
{
public:
    static constexpr qint64 kLimit = 1024 * 1024;
    static constexpr std::chrono::seconds kStallLimit { 15 };
    static constexpr std::chrono::seconds kTick { 1 };

    // `onStall` gets "stopped taking data (N KiB waiting)" or "took nothing for 15 s (N KiB
    // waiting)"; it may close or abort the socket.
    WriteBacklog(Clock &clock, std::function<void(const QString &why)> onStall);
    ~WriteBacklog();
    WriteBacklog(const WriteBacklog &) = delete;
    WriteBacklog &operator=(const WriteBacklog &) = delete;

    // Watches this socket from now on (a new socket starts unstalled).
    void attach(QAbstractSocket *socket);
    // Hands the bytes to the socket. False, without writing them and after telling the owner,
    // when the peer is stalled or they would make more than kLimit wait; false as well when
    // the socket takes fewer than all of them.
    bool write(const QByteArray &bytes);
    bool isStalled() const;

private:
    struct State;
    static QCoro::Task<> watch(std::shared_ptr<State> state, std::shared_ptr<Cancellation> stop);
    static void stall(const std::shared_ptr<State> &state, const QString &why);

    std::shared_ptr<State> m_state;
};

} // namespace daze

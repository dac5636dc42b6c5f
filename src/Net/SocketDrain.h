#pragma once

#include <QCoroTask>

#include <chrono>

class QAbstractSocket;

namespace daze {

class Clock;

// Waiting for a socket's writes to leave, for streams that must stay current (talk audio):
// what a peer does not read then piles up where the writer sees it, and a peer that stops
// reading is told apart from a slow one by how long nothing left at all.
namespace SocketDrain {

enum class Outcome {
    drained, // nothing of what was written is left in our buffers
    stalled, // not one byte left for the stall limit; closing the socket then resets it
    closed, // the socket left the connected state (or went away) first
};

// Hands what the socket holds to the operating system at once, then waits until nothing is
// left in the socket's own buffers (for an encrypted socket, its encrypted ones too). Every
// byte that leaves starts the stall limit afresh. When the system takes everything at once the
// task is done without suspending. Main thread; the socket lives there.
QCoro::Task<Outcome> drain(QAbstractSocket *socket, Clock &clock, std::chrono::milliseconds stallLimit);

// Caps the operating system's send buffer of a connected socket, so that it holds a fraction
// of a second of a stream instead of the megabytes its automatic sizing may grow to, and what
// the peer does not take stays in our buffers, where drain() sees it. Each write then leaves at
// once (TCP_NODELAY): over a slow link a small chunk would otherwise wait for the previous one's
// acknowledgement, a round trip later.
void limitSendBuffer(QAbstractSocket *socket, int bytes);

} // namespace SocketDrain

} // namespace daze

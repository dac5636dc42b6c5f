#pragma once

#include <QCoroTask>

#include <chrono>

class QAbstractSocket;

namespace daze {

class Clock;

// Waiting for a socket's writes to leave, for streams that must stay current (talk audio):
// what a peer does not read then piles up where the writer sees it, and a peer that stops
// reading is told apart from a slow one by how long what is written has been held back.
namespace SocketDrain {

enum class Outcome {
    drained, // nothing of what was written is left in our buffers
    stalled, // held back for the stall limit; closing the socket then resets it
    closed, // the socket left the connected state (or went away) first
};

// Hands what the socket holds to the operating system at once, then waits until nothing is
// left in the socket's own buffers (for an encrypted socket, its encrypted ones too). The stall
// limit counts from the first write of the socket that could not go out at once (left in our
// buffers, or held unsent by the system), through later drains, until a write finds everything
// out again; bytes trickling out meanwhile do not start it afresh. When the system takes
// everything at once the task is done without suspending. Main thread; the socket lives there.
QCoro::Task<Outcome> drain(QAbstractSocket *socket, Clock &clock, std::chrono::milliseconds stallLimit);

// Caps the operating system's send buffer of a connected socket, so that it holds a fraction
// of a second of a stream instead of the megabytes its automatic sizing may grow to, and what
// the peer does not take stays in our buffers, where drain() sees it. Each write then leaves at
// once (TCP_NODELAY): over a slow link a small chunk would otherwise wait for the previous one's
// acknowledgement, a round trip later.
void limitSendBuffer(QAbstractSocket *socket, int bytes);

// Ends a connection whose writes have all left, so that the peer reads everything first: our
// side of the stream ends after the last byte (the write side is shut down), whatever the peer
// still sends is read and dropped until it closes its side too or `linger` passes, and then the
// socket is closed and deleted. Closing a socket whose input is still unread makes the system
// reset the connection instead, and a peer that takes the reset before it read our last bytes
// never sees them.
//
// Takes the socket over: it is given to the application object (so one still lingering when
// the application ends is deleted with it) and deleted later; its owner must forget it and
// disconnect from it first. The linger runs on the system's time: nobody waits for it. False,
// with nothing done, when the socket cannot be ended this way (not connected, bytes still in
// Qt's buffer, the system refused the shutdown).
bool endAfterPeer(QAbstractSocket *socket, std::chrono::milliseconds linger);

} // namespace SocketDrain

} // namespace daze

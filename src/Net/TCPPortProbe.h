#pragma once

#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>

namespace daze {

// Does a port accept TCP connections at all: a connect with a 1.5 s limit, nothing sent.
namespace TCPPortProbe {

inline constexpr std::chrono::milliseconds kTimeout { 1500 };

// True when a TCP connection to host:port opened within 1.5 s (the connection is closed at
// once); false for every problem: port 0, unresolvable name, refusal, silence. Never fails.
// Runs on the calling thread's event loop.
QCoro::Task<bool> isOpen(QString host, quint16 port);

} // namespace TCPPortProbe

// A replaceable reachability test, as clients that probe ports take it (`portProbe`).
using PortProbe = std::function<QCoro::Task<bool>(QString host, quint16 port)>;

inline PortProbe defaultPortProbe()
{
    return [](QString host, quint16 port) { return TCPPortProbe::isOpen(std::move(host), port); };
}

} // namespace daze

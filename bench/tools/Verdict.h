#pragma once

// How every whole-process benchmark ends, so that bench/run-all never shows a figure that was
// not measured:
//
//   0  measured, every goal met
//   1  measured, a goal missed (a "MISSED: <case>: <why>" line for each)
//   2  bad command-line use
//   3  a case could not be measured: one "FAILED: <case>: <reason>" line each on standard
//      output, and no figure for that case
//
// DAZE_BENCH_BREAK=1 in the environment makes each benchmark break one of its cases on purpose
// (a simulator stopped, a connect refused; the benchmark's head comment says which), to check
// that the failure reaches the table as a failure.

#include <QHostAddress>
#include <QTcpServer>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace daze::bench {

class Verdict
{
public:
    // The case could not be measured: its figure must not be printed.
    void fail(const std::string &what, const std::string &why)
    {
        std::printf("FAILED: %s: %s\n", caseName(what).c_str(), why.c_str());
        std::fflush(stdout);
        m_failed = true;
    }
    // Measured, and the benchmark's own goal for it missed.
    void miss(const std::string &what, const std::string &why)
    {
        std::printf("MISSED: %s: %s\n", caseName(what).c_str(), why.c_str());
        std::fflush(stdout);
        m_missed = true;
    }
    bool failed() const { return m_failed; }
    bool missed() const { return m_missed; }
    int exitCode() const { return m_failed ? 3 : m_missed ? 1 : 0; }

private:
    // bench/run-all takes the case up to the first ": "; the reason may hold more.
    static std::string caseName(std::string what)
    {
        for (std::size_t at; (at = what.find(": ")) != std::string::npos;)
            what.replace(at, 2, ", ");
        return what;
    }

    bool m_failed = false;
    bool m_missed = false;
};

inline Verdict &verdict()
{
    static Verdict instance;
    return instance;
}

// Whether this run is to break a case on purpose (DAZE_BENCH_BREAK set and not "0").
inline bool breakOnPurpose()
{
    const char *value = std::getenv("DAZE_BENCH_BREAK");
    return value && *value && std::string(value) != "0";
}

// A loopback port nothing listens on: a connect there is refused.
inline quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// The port to connect to: `port`, or a closed one when this run breaks a case on purpose.
inline quint16 portOrClosed(quint16 port)
{
    return breakOnPurpose() ? closedPort() : port;
}

// Runs one case; an exception out of it (a refused connect, a watchdog) fails that case.
template<typename Work>
void guarded(const std::string &what, Work &&work)
{
    try {
        work();
    } catch (const std::exception &error) {
        verdict().fail(what, error.what()[0] ? error.what() : "an exception without a message");
    }
}

// Bad command-line use: the usage on standard error, exit status 2.
[[noreturn]] inline void usage(const char *text)
{
    std::fprintf(stderr, "usage: %s\n", text);
    std::exit(2);
}

} // namespace daze::bench

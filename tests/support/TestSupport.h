#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QEventLoop>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>

QT_BEGIN_NAMESPACE
void PrintTo(const QString &text, std::ostream *os);
void PrintTo(const QByteArray &bytes, std::ostream *os);
QT_END_NAMESPACE

namespace daze::test {

using namespace std::chrono_literals;

// Runs the event loop until `done` holds or the watchdog fires; returns whether it held.
bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout = 10s);

// Runs the event loop for a while (lets queued signals and timers fire).
void spinFor(std::chrono::milliseconds duration);

struct TaskTimeout : std::runtime_error
{
    TaskTimeout()
        : std::runtime_error("task did not finish before the watchdog fired")
    { }
};

namespace detail {
template<typename T>
struct TaskState
{
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    QEventLoop *loop = nullptr;
};
struct Unit
{
};

template<typename T>
QCoro::Task<> drive(QCoro::Task<T> task, std::shared_ptr<TaskState<T>> state)
{
    try {
        state->value.emplace(co_await std::move(task));
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    if (state->loop)
        state->loop->quit();
}

inline QCoro::Task<Unit> asUnit(QCoro::Task<> task)
{
    co_await std::move(task);
    co_return Unit {};
}
} // namespace detail

// Runs a coroutine to its end under a local event loop with a watchdog. Exceptions thrown
// by the task are rethrown here (QCoro::waitFor would hang on them); a task still running
// when the watchdog fires throws TaskTimeout and is left to finish on its own.
template<typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds timeout = 30s)
{
    auto state = std::make_shared<detail::TaskState<T>>();
    auto driver = detail::drive(std::move(task), state);
    if (!state->done) {
        QEventLoop loop;
        state->loop = &loop;
        QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
        loop.exec();
        state->loop = nullptr;
    }
    if (!state->done)
        throw TaskTimeout();
    if (state->error)
        std::rethrow_exception(state->error);
    return std::move(*state->value);
}

inline void runTask(QCoro::Task<> task, std::chrono::milliseconds timeout = 30s)
{
    runTask(detail::asUnit(std::move(task)), timeout);
}

// A test peer process (tests/peers/...): started with its arguments, it prints lines such as
// "READY port=8554" on stdout; the process is killed when this object goes.
class PeerProcess
{
public:
    PeerProcess() = default;
    ~PeerProcess();
    PeerProcess(const PeerProcess &) = delete;
    PeerProcess &operator=(const PeerProcess &) = delete;

    // Starts `program args` and waits for a stdout line beginning with readyPrefix; returns that
    // line, or nothing when the process ended or the timeout passed first.
    std::optional<QString> start(const QString &program, const QStringList &args,
                                 const QString &readyPrefix = QStringLiteral("READY"),
                                 std::chrono::milliseconds timeout = 20s);
    // Waits for a further stdout line beginning with prefix.
    std::optional<QString> waitForLine(const QString &prefix, std::chrono::milliseconds timeout = 10s);
    // Reads "key=value" out of a line such as "READY port=8554 host=127.0.0.1".
    static QString field(const QString &line, const QString &key);
    void stop();
    qint64 pid() const;
    QProcess &process() { return m_process; }
    // What the peer wrote on stderr so far, for failure messages.
    QString errorOutput();

private:
    QProcess m_process;
    QByteArray m_pending;
    QByteArray m_stderr;
};

// Debian's python, which has the GStreamer and Gio bindings (another python may come first on PATH).
QString systemPython();
QString peerScript(const QString &name);
QString testDataPath(const QString &name);

} // namespace daze::test

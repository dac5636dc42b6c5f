#pragma once

// Starting the test peers (tests/peers/*.py) as child processes; shared by the tests and the
// benchmarks, so it knows nothing of GoogleTest.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace daze::test {

using namespace std::chrono_literals;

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

} // namespace daze::test

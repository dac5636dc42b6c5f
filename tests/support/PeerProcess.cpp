/*
 * Runs a test peer as a child process and reads its stdout line by line to find readiness and
 * later markers. Partial output stays in m_pending between calls, and stderr accumulates in
 * m_stderr for failure messages. stop() runs from the destructor as well, so a peer never outlives
 * its PeerProcess.
 */
#include "support/PeerProcess.h"

#include <QElapsedTimer>
#include <QFileInfo>

#include <csignal>

namespace daze::test {

PeerProcess::~PeerProcess()
{
    stop();
}

std::optional<QString> PeerProcess::start(const QString &program, const QStringList &args,
                                          const QString &readyPrefix, std::chrono::milliseconds timeout)
{
    m_process.setProgram(program);
    m_process.setArguments(args);
    // Separate channels keep stderr text out of the stdout lines that are scanned for prefixes.
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.start();
    // A program that cannot be launched within 5 s gives no line at all.
    if (!m_process.waitForStarted(5000))
        return std::nullopt;
    return waitForLine(readyPrefix, timeout);
}

std::optional<QString> PeerProcess::waitForLine(const QString &prefix, std::chrono::milliseconds timeout)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        int newline;
        // Only complete lines are consumed. A line without the prefix is discarded, so a later
        // waitForLine() can never find it, while a trailing partial line stays buffered.
        while ((newline = m_pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(m_pending.left(newline)).trimmed();
            m_pending.remove(0, newline + 1);
            if (line.startsWith(prefix))
                return line;
        }
        const qint64 left = timeout.count() - timer.elapsed();
        // Output that is already buffered was scanned just above, so a peer that printed its line
        // and then exited still succeeds.
        if (left <= 0 || m_process.state() == QProcess::NotRunning) {
            m_stderr += m_process.readAllStandardError();
            return std::nullopt;
        }
        // Each wait lasts at most 200 ms, so exit and timeout are rechecked often; e.g. with 20 s
        // and 19.9 s gone, left is 100 and the wait is 100 ms.
        m_process.waitForReadyRead(int(std::min<qint64>(left, 200)));
        m_pending += m_process.readAllStandardOutput();
        m_stderr += m_process.readAllStandardError();
    }
}

QString PeerProcess::field(const QString &line, const QString &key)
{
    const QString marker = key + QLatin1Char('=');
    for (const QString &word : line.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (word.startsWith(marker))
            return word.mid(marker.size());
    }
    return {};
}

void PeerProcess::stop()
{
    // Returning early keeps a second stop(), such as the destructor's after an explicit call,
    // harmless.
    if (m_process.state() == QProcess::NotRunning)
        return;
    ::kill(pid_t(m_process.processId()), SIGCONT); // a peer paused by a test must still die
    m_process.terminate();
    // terminate() asks politely; after 3 s without exit the process is killed and awaited for up
    // to 3 s more.
    if (!m_process.waitForFinished(3000)) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
}

qint64 PeerProcess::pid() const
{
    return m_process.processId();
}

QString PeerProcess::errorOutput()
{
    // Drains anything written since the last read, so the message includes the peer's final words.
    m_stderr += m_process.readAllStandardError();
    return QString::fromUtf8(m_stderr);
}

QString systemPython()
{
    return QFileInfo::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                                 : QStringLiteral("python3");
}

QString peerScript(const QString &name)
{
    // The peers directory macro is joined to "/" at compile time as adjacent string literals.
    return QStringLiteral(DAZE_TEST_PEERS_DIR "/") + name;
}

} // namespace daze::test

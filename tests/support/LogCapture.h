/*
 * Each capture installs a Qt message handler and receives every message as "category: message". A
 * process-wide mutex guards both the current-capture pointer and its line list, so messages from
 * any thread append safely while the test reads copies. The destructor puts back whichever handler
 * was installed before.
 */
#pragma once

// Every log line written while a capture exists, of every category and thread, for tests that
// count what reaches the log.

#include <QByteArray>
#include <QMessageLogContext>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <mutex>
#include <vector>

namespace daze::test {

class LogCapture
{
public:
    LogCapture()
    {
        std::lock_guard guard(lock());
        s_current = this;
        // The pointer is set under the lock before the handler goes in, so the first message the
        // handler sees already has a capture to land in.
        m_previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture()
    {
        // The old handler returns first; a message still reaching handle() after that is dropped
        // once the pointer is cleared.
        qInstallMessageHandler(m_previous);
        std::lock_guard guard(lock());
        s_current = nullptr;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines() const
    {
        std::lock_guard guard(lock());
        // A copy is returned, so callers iterate without holding the lock while other threads keep
        // logging.
        return m_lines;
    }
    qsizetype size() const { return lines().size(); }
    // Lines holding `part`.
    qsizetype count(const QString &part) const
    {
        const QStringList all = lines();
        return std::count_if(all.begin(), all.end(),
                             [&](const QString &line) { return line.contains(part); });
    }
    QString text() const { return lines().join(u'\n'); }
    // The messages of one category, without its name.
    QStringList linesOf(QStringView category) const
    {
        // Matches the "category: " form that handle() writes, e.g. category "a.b" and line "a.b:
        // hi" give "hi".
        const QString prefix = category.toString() + QStringLiteral(": ");
        QStringList found;
        for (const QString &line : lines()) {
            if (line.startsWith(prefix))
                found.append(line.mid(prefix.size()));
        }
        return found;
    }

private:
    static std::mutex &lock()
    {
        // A function-local static exists before its first use from any thread, including messages
        // logged during static initialisation.
        static std::mutex instance;
        return instance;
    }
    static void handle(QtMsgType, const QMessageLogContext &context, const QString &message)
    {
        std::lock_guard guard(lock());
        // Messages logged while no capture exists are dropped; a null category is stored as
        // "default".
        if (s_current)
            s_current->m_lines.append(QString::fromLatin1(context.category ? context.category : "default")
                                      + QStringLiteral(": ") + message);
    }

    static inline LogCapture *s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
    QStringList m_lines;
};

} // namespace daze::test

#pragma once

// The end-to-end tests' window manager: openbox on the test's X server, and what it reports on
// the root window, read with xprop.

#include "support/TestSupport.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <optional>

namespace daze::test {

// A program the test started, ended however the test ends.
struct Program
{
    QProcess process;
    ~Program()
    {
        process.terminate();
        if (!process.waitForFinished(5000))
            process.kill();
        process.waitForFinished(5000);
    }
};

inline QString output(const QString &program, const QStringList &args)
{
    QProcess process;
    process.start(program, args);
    if (!process.waitForFinished(10'000))
        return {};
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// The window ids a root-window property of the window manager lists, in its order.
inline QList<quint64> rootWindows(const char *property)
{
    const QString line
        = output(QStringLiteral("xprop"),
                 { QStringLiteral("-root"), QStringLiteral("-notype"), QLatin1String(property) });
    QList<quint64> ids;
    const qsizetype hash = line.indexOf(u'#');
    if (hash < 0)
        return ids;
    for (const QString &item : line.mid(hash + 1).split(u',', Qt::SkipEmptyParts)) {
        bool ok = false;
        const quint64 id = item.trimmed().toULongLong(&ok, 16);
        if (ok && id != 0)
            ids.append(id);
    }
    return ids;
}

inline std::optional<quint64> activeWindow()
{
    const QList<quint64> ids = rootWindows("_NET_ACTIVE_WINDOW");
    return ids.isEmpty() ? std::nullopt : std::optional<quint64>(ids.first());
}

// Whether openbox manages the display: the root names its check window, and that window (gone
// with a window manager that ended) says it is openbox's.
inline bool openboxRuns()
{
    const QList<quint64> check = rootWindows("_NET_SUPPORTING_WM_CHECK");
    return !check.isEmpty()
        && output(QStringLiteral("xprop"),
                  { QStringLiteral("-id"), QString::number(check.first()), QStringLiteral("_NET_WM_NAME") })
               .contains(QLatin1String("\"Openbox\""));
}

// Starts openbox on the display with a throw-away home; false when it did not take the display.
inline bool startOpenbox(Program &manager, const QTemporaryDir &home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
    manager.process.setProcessEnvironment(env);
    manager.process.start(QStringLiteral("openbox"), { QStringLiteral("--sm-disable") });
    return waitUntil(openboxRuns, std::chrono::seconds(20));
}

} // namespace daze::test

#include "Base/MemoryLog.h"

#include "Base/LiveLog.h"

#include <QFile>

#include <unistd.h>

namespace daze {

MemoryLog::MemoryLog(QObject *parent, std::chrono::milliseconds interval)
    : QObject(parent)
{
    // A precise timer: the spacing is measured on the monotonic clock, as Qt timers are.
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(interval);
    connect(&m_timer, &QTimer::timeout, this, &MemoryLog::logOnce);
}

void MemoryLog::start()
{
    if (m_timer.isActive())
        return;
    logOnce();
    m_timer.start();
}

void MemoryLog::stop()
{
    m_timer.stop();
}

std::optional<qint64> MemoryLog::residentBytes()
{
    // statm: size resident shared text lib data dt, all in pages.
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QList<QByteArray> fields = statm.readAll().simplified().split(' ');
    if (fields.size() < 2)
        return std::nullopt;
    bool ok = false;
    const qint64 pages = fields.at(1).toLongLong(&ok);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (!ok || pages < 0 || pageSize <= 0)
        return std::nullopt;
    return pages * pageSize;
}

QString MemoryLog::line(qint64 bytes)
{
    return QStringLiteral("memory: ") + QString::number(bytes >> 20) + QStringLiteral(" MB");
}

void MemoryLog::logOnce()
{
    if (const auto bytes = residentBytes())
        LiveLog::info(line(*bytes));
}

} // namespace daze

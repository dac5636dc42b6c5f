#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <optional>

namespace daze {

// Logs the process's resident memory through LiveLog ("memory: 184 MB") at once when started,
// then every minute until stopped or destroyed. The main window runs one while it is shown.
class MemoryLog : public QObject
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kInterval = std::chrono::minutes(1);

    explicit MemoryLog(QObject *parent = nullptr, std::chrono::milliseconds interval = kInterval);

    void start();
    void stop();
    bool isRunning() const { return m_timer.isActive(); }

    // Resident set size of this process from /proc/self/statm; nothing when it cannot be read.
    static std::optional<qint64> residentBytes();
    // The log line for a size: "memory: " followed by whole mebibytes and " MB".
    static QString line(qint64 bytes);

private:
    void logOnce();

    QTimer m_timer;
};

} // namespace daze

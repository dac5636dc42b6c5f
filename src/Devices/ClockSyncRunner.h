#pragma once

#include "Model/CameraConfig.h"
#include "Model/CameraManaging.h"
#include "Model/ClockSyncReport.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimeZone>
#include <QUuid>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <variant>

namespace daze {

// One clock synchronisation run over chosen cameras: every camera's clock is set at the same
// time, each through its own management client, and a status per camera is kept for the Sync
// Clocks sheet. A failure ends only that camera's part. Cameras behind one Foscam NVR queue
// inside their own client (one clock at a time per process); everything else runs side by side.
//
// Main thread. The children are coroutines on this thread (the fetcher and the NVR sessions
// live here); a runner destroyed during a run lets them finish and drops their results.
class ClockSyncRunner : public QObject
{
    Q_OBJECT

public:
    struct Pending
    {
        friend bool operator==(const Pending &, const Pending &) = default;
    };
    struct Running
    {
        friend bool operator==(const Running &, const Running &) = default;
    };
    struct Done
    {
        ClockSyncReport report;
        friend bool operator==(const Done &, const Done &) = default;
    };
    struct Failed
    {
        QString message; // the failure's user-facing text
        friend bool operator==(const Failed &, const Failed &) = default;
    };
    using Status = std::variant<Pending, Running, Done, Failed>;

    explicit ClockSyncRunner(QObject *parent = nullptr);
    ~ClockSyncRunner() override;

    // The latest run's cameras, by id.
    const QHash<QUuid, Status> &statuses() const { return m_statuses; }
    bool isRunning() const { return m_running; }

    // Sets the clocks of `cameras` (each id at most once) to the wall clock of `timeZone`, each
    // with `now()` read once its client is open. Returns when every camera has finished; never
    // fails. Ignored, changing nothing, while a run is in progress.
    QCoro::Task<> run(QList<CameraConfig> cameras, QTimeZone timeZone, std::function<QDateTime()> now,
                      CameraManagementConnector connect);

    // The system clock's current time, the default `now`.
    static QDateTime currentTime();

Q_SIGNALS:
    void statusesChanged();
    void isRunningChanged();

private:
    struct RunState;
    static QCoro::Task<> setOne(QPointer<ClockSyncRunner> self, std::shared_ptr<RunState> state,
                                CameraConfig camera);
    void store(const QUuid &id, Status status);

    QHash<QUuid, Status> m_statuses;
    bool m_running = false;
};

} // namespace daze

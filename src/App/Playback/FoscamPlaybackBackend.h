#pragma once

#include "Base/Clock.h"
#include "Base/Error.h"
#include "Model/CameraConfig.h"
#include "Protocols/NVR/NVRFeatureCodec.h"
#include "Protocols/NVR/NVRWire.h"
#include "Streaming/PlaybackBackend.h"

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

namespace daze {

class NVRControlConnection;
class NVRControlConnectionPool;

// The Foscam NVR backend's own failure: the recorder's clock was not read in time.
class NVRConnectionFailure : public Error
{
public:
    enum class Kind { timedOut };
    static NVRConnectionFailure timedOut(QString context = {});
    Kind kind() const { return Kind::timedOut; }

private:
    using Error::Error;
};

// What the backend is built on; empty members are the process-wide ones.
struct FoscamPlaybackDependencies
{
    Clock *clock = nullptr; // Clock::system()
    NVRControlConnectionPool *pool = nullptr; // NVRControlConnectionPool::shared()
    std::optional<NVRWire::OpenContext> openContext; // the engines' media connections
};

// The recordings of a Foscam NVR. It holds one pooled, logged-in control connection for as long
// as the recorder is shown: the recorder's clock gives the zone its recordings are filed in,
// "getSearchRecDay" a month's recording days, the recording search one camera's spans of a day,
// and the day's engine is the NVR playback multiplexer over that connection. A Foscam NVR keeps
// no detection events or snapshots for us.
//
// Main thread. Every operation but prepare() catches everything and answers empty. The backend
// may go while a query is in flight: each coroutine looks at a QPointer after every wait, and a
// query abandoned to the deadline never resumes into the backend.
class FoscamPlaybackBackend final : public PlaybackBackend
{
    Q_OBJECT

public:
    using Dependencies = FoscamPlaybackDependencies;

    static constexpr int kPrepareAttempts = 2;
    static constexpr std::chrono::seconds kSystemTimeDeadline { 20 };
    static constexpr std::chrono::seconds kRetryPause { 1 };

    // `reference`: one camera of the NVR group; its host, port and user name address the NVR.
    FoscamPlaybackBackend(CameraConfig reference, QString password, Dependencies dependencies = {},
                          QObject *parent = nullptr);
    // Lets go of a connection still held (in the background, as teardown()).
    ~FoscamPlaybackBackend() override;

    QCoro::Task<QTimeZone> prepare() override;
    QCoro::Task<QSet<int>> recordingDays(int year, int month, QTimeZone zone) override;
    QCoro::Task<QList<PlaybackSegment>> segments(CameraConfig camera, quint32 dayStart,
                                                 quint32 dayEnd) override;
    QCoro::Task<QList<PlaybackEvent>> events(CameraConfig camera, quint32 dayStart, quint32 dayEnd) override;
    QCoro::Task<std::optional<QByteArray>>
    snapshot(CameraConfig camera, PlaybackEvent event,
             std::shared_ptr<const Cancellation> cancellation) override;
    std::unique_ptr<PlaybackEngine> makeEngine(quint32 dayStart, quint32 dayEnd,
                                               quint32 initialSeek) override;
    std::optional<int> channel(const CameraConfig &camera) const override;
    void teardown() override;

    // The held connection (none before a successful prepare(), after a failure or teardown()).
    const std::shared_ptr<NVRControlConnection> &connection() const { return m_connection; }

    // "getSearchRecDay&year=2026&month=3": plain decimals, no padding.
    static QString recordingDaysQuery(int year, int month);
    // "recRet" as the whole text of an unsigned 32-bit decimal; nothing for anything else
    // (empty, signs, blanks, overflow).
    static std::optional<quint32> recordingDayMask(const QString &text);

private:
    struct Race;

    QCoro::Task<NVRFeatureCodec::SystemTimeFields>
    systemTimeWithin(std::shared_ptr<NVRControlConnection> connection, std::chrono::milliseconds limit);
    static QCoro::Task<> runQuery(std::shared_ptr<Race> race,
                                  std::shared_ptr<NVRControlConnection> connection);
    static QCoro::Task<> runDeadline(std::shared_ptr<Race> race, Clock *clock,
                                     std::chrono::milliseconds limit);
    static QCoro::Task<std::shared_ptr<NVRControlConnection>>
    provideConnection(QPointer<FoscamPlaybackBackend> self);
    QCoro::Task<std::shared_ptr<NVRControlConnection>> usableConnection();
    QCoro::Task<std::shared_ptr<NVRControlConnection>> obtain();
    static void letGo(std::shared_ptr<NVRControlConnection> connection);

    CameraConfig m_reference;
    QString m_password;
    Clock &m_clock;
    NVRControlConnectionPool &m_pool;
    std::optional<NVRWire::OpenContext> m_openContext;
    std::shared_ptr<NVRControlConnection> m_connection;
    // Raised by every teardown(): a prepare() that sees it change stops and keeps nothing.
    quint64 m_teardowns = 0;
};

} // namespace daze

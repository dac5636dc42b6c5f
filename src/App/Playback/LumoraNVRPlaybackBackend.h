#pragma once

#include "Base/Clock.h"
#include "Model/CameraConfig.h"
#include "Protocols/Lumora/LumoraNVRAPI.h"
#include "Streaming/PlaybackBackend.h"

#include <QDateTime>
#include <QPointer>

#include <QCoroTask>

#include <memory>
#include <optional>

namespace daze {

// What the backend is built on; empty members are the process-wide ones.
struct LumoraNVRPlaybackDependencies
{
    Clock *clock = nullptr; // Clock::system(), for the engines
    // Empty: the process-wide pinned transport of the first camera's fingerprint.
    std::shared_ptr<LumoraNVRTransport> transport;
};

// The recordings of the Lumora NVR server over its pinned HTTPS API: spans and detection events
// per camera, event snapshots, and recording days worked out from the spans. The day's engine
// is the Lumora NVR playback engine (RTSPS from the server). The server's recordings are placed
// in this computer's zone.
//
// The client is made at construction from the first camera (host, HTTPS port, the pinned
// transport of its fingerprint) and never speaks outside that pin.
//
// Main thread. The days, spans and events of a server that fails to answer (an error status,
// a time-out, an answer over 16 MiB or unreadable) fail with the client's error, as "nothing
// recorded" is an answer of its own; the month fails only when no camera answered, so one
// failing camera hides no other's days. Before prepare() and after teardown() they answer empty
// without asking, and a failure that comes back after a teardown is dropped. Snapshots answer
// nothing on failure. A backend that goes while a request is in flight is never touched again
// by it.
class LumoraNVRPlaybackBackend final : public PlaybackBackend
{
    Q_OBJECT

public:
    using Dependencies = LumoraNVRPlaybackDependencies;

    // One moment span as the server answers it.
    struct Span
    {
        QDateTime start;
        QDateTime end;
    };

    LumoraNVRPlaybackBackend(QList<CameraConfig> cameras, QString token, Dependencies dependencies = {},
                             QObject *parent = nullptr);
    ~LumoraNVRPlaybackBackend() override;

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

    bool hasAPI() const { return m_api.has_value(); }
    quint16 rtspsPort() const { return m_rtspsPort; }

    // The days of the month covered by the spans: each span is cut to [from, to) and marks every
    // calendar day (in `zone`) from its first moment's day through its last second's; a span
    // ending exactly at midnight also marks the next day.
    static QSet<int> days(const QList<LumoraNVRAPI::Span> &spans, const QDateTime &from, const QDateTime &to,
                          const QTimeZone &zone);
    // A server span as a segment: start floored, end rounded up to the next whole second;
    // nothing when it does not fit unsigned 32-bit seconds.
    static std::optional<PlaybackSegment> segment(const LumoraNVRAPI::Span &span);
    // A server event: nothing for an unknown kind or a time past 2106; a start before 1970 is 0.
    static std::optional<PlaybackEvent> event(const LumoraNVRAPI::Event &event);

private:
    QList<CameraConfig> m_cameras;
    QString m_token;
    Clock &m_clock;
    std::optional<LumoraNVRAPI> m_api;
    quint16 m_rtspsPort = 0;
    bool m_prepared = false;
};

} // namespace daze

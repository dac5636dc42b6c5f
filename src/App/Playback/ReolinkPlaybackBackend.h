#pragma once

#include "Base/Clock.h"
#include "Devices/CameraManagement.h"
#include "Model/CameraConfig.h"
#include "Protocols/Reolink/ReolinkCameraAPI.h"
#include "Protocols/Reolink/ReolinkReplayPlanner.h"
#include "Streaming/PlaybackBackend.h"

#include <QHash>
#include <QPointer>

#include <QCoroTask>

#include <memory>

namespace daze {

class HTTPFetching;
class ReolinkPlaybackMultiplexer;

// What the backend is built on; empty members are the process-wide ones.
struct ReolinkPlaybackDependencies
{
    HTTPFetching *fetcher = nullptr; // URLSessionFetcher::shared()
    Clock *clock = nullptr; // Clock::system(), for the engines
    CameraManagement::Options options; // the API ports and the certificate pins
};

// The recordings of a Reolink NVR through its HTTP JSON API: the recorder's zone, a month's
// recording days per channel and a channel's files of a day (sub stream). The day's engine is
// the Reolink playback multiplexer, which replays over Baichuan; the backend hands it the files
// it listed and a way to list a channel's files again. No events or snapshots.
//
// The API client signs in for an operation and out when its last one ends; a month's channel
// loop holds one bracket around all channels so that they share one sign-in.
//
// Main thread. A channel's files that cannot be listed fail segments() with the client's error
// and leave the last listed files (the backend's and the engine's) as they were; every other
// operation but prepare() catches everything and answers empty. The backend may go (or be torn down) while a
// query is in flight: a bracket it opened is closed exactly once either way, through the client it kept a
// reference to.
class ReolinkPlaybackBackend final : public PlaybackBackend
{
    Q_OBJECT

public:
    using Dependencies = ReolinkPlaybackDependencies;

    ReolinkPlaybackBackend(QList<CameraConfig> cameras, QString password, Dependencies dependencies = {},
                           QObject *parent = nullptr);
    ~ReolinkPlaybackBackend() override;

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

    ReolinkCameraAPI *api() const { return m_api.get(); }
    const ReolinkReplayPlanner &planner() const { return m_planner; }
    const QHash<int, QList<ReolinkRecordingFile>> &filesByChannel() const { return m_filesByChannel; }

    // The API's files as whole seconds in the planner's zone, in order; a file that names no
    // date, ends at or before its start or lies outside 1970 … 2106 is skipped.
    static QList<ReolinkRecordingFile> convert(const QList<ReolinkCameraAPI::RecordingFile> &files,
                                               const ReolinkReplayPlanner &planner);
    // The channel of each Reolink camera; a later camera with the same channel wins.
    static QHash<int, ReolinkNVRChannel> channelMap(const QList<CameraConfig> &cameras);

private:
    static QCoro::Task<QList<ReolinkRecordingFile>> listFiles(QPointer<ReolinkPlaybackBackend> self,
                                                              int channel, BaichuanCalendarFields day);
    static QCoro::Task<QList<ReolinkRecordingFile>> refresh(QPointer<ReolinkPlaybackBackend> self,
                                                            int channel, BaichuanCalendarFields day);

    QList<CameraConfig> m_cameras;
    QString m_password;
    HTTPFetching &m_fetcher;
    Clock &m_clock;
    CameraManagement::Options m_options;
    // Shared so a query in flight keeps the client it brackets alive past a teardown.
    std::shared_ptr<ReolinkCameraAPI> m_api;
    ReolinkReplayPlanner m_planner;
    QPointer<ReolinkPlaybackMultiplexer> m_engine;
    QHash<int, QList<ReolinkRecordingFile>> m_filesByChannel;
};

} // namespace daze

#pragma once

#include "Model/CameraTransport.h"
#include "Streaming/LumoraPlaybackSession.h"
#include "Streaming/PlaybackEngine.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

namespace daze {

class Cancellation;
class Clock;

// The playback engine of the cameras of one Lumora NVR server, for one day. It paces nothing
// itself: each shown camera (channel) gets one LumoraPlaybackSession, and the server plays it
// at the asked speed from the asked wall-clock time. The engine keeps the sessions in step by
// sending every seek, pause, resume and speed change to all of them, and reads the playback
// position from the lowest active channel's session: every 0.25 s at the slow speeds, and so
// often at the fast ones that the playhead trails the pictures by at most half a recorded
// second (at 32x a quarter of a wall second is 8 s of recording, four GOPs).
//
// Sub-streams: sessions prefer the sub-stream while the speed is 8 or more or two or more
// channels play; a change of that choice closes sessions and opens new ones on the other
// stream (a camera without a sub-stream keeps its session on a speed change).
//
// While paused, seeks and newly opened sessions show one still frame; a speed change waits for
// resume() unless it changes the stream. A channel's failures show in its own tile; the engine
// neither sees nor reports them.
//
// A main-thread QObject; the PlaybackEngine contract holds (stop() closes every session, after
// which nothing is reported or fed; a removed source's session is closed first).
class LumoraNVRPlaybackEngine final : public PlaybackEngine
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kPositionPoll { 250 };
    // Recorded seconds the position may trail between two reads while playing.
    static constexpr double kPositionTrail = 0.5;
    static constexpr std::chrono::milliseconds kFastestPositionPoll { 15 };
    // The wait between two reads of the position at the current speed.
    std::chrono::milliseconds positionPoll() const;
    static constexpr double kMinimumRate = 0.25;
    static constexpr double kMaximumRate = 32;
    static constexpr double kSubStreamRate = 8;

    // What a new session is made of; tests make sessions of their own from it.
    struct SessionRequest
    {
        int channel = 0;
        LumoraPlaybackSession::Parameters parameters;
        NVRPlaybackChannelSource *source = nullptr;
    };
    // Returns a session that frees itself after close() (see LumoraPlaybackChannelSession).
    using SessionFactory = std::function<LumoraPlaybackChannelSession *(const SessionRequest &)>;

    // `cameras`: the playable cameras by channel. `fingerprint` is the pin every session
    // checks; an empty one matches no certificate. Times are seconds since 1970: the day's
    // first and last second and the starting position.
    LumoraNVRPlaybackEngine(QString host, quint16 rtspsPort, QString username, QString token,
                            QString fingerprint, QHash<int, LumoraNVRChannel> cameras, quint32 dayStart,
                            quint32 dayEnd, quint32 initialPosition, Clock &clock, QObject *parent = nullptr);
    ~LumoraNVRPlaybackEngine() override;

    void setOnPositionChange(PositionHandler handler) override;
    NVRPlaybackChannelSource *channelSource(int channel) override;
    void removeChannelSource(int channel) override;
    void setActiveChannels(QSet<int> channels) override;
    void stop() override;
    void seek(QDateTime to) override;
    void pause() override;
    void resume() override;
    void setPlaybackRate(double rate) override;

    void setSessionFactory(SessionFactory factory) { m_makeSession = std::move(factory); }

    // For tests and tools.
    double position() const { return m_position; }
    double scale() const { return m_scale; }
    bool subStreams() const { return m_subStreams; }
    bool isPaused() const { return m_isPaused; }
    const QSet<int> &activeChannels() const { return m_activeChannels; }
    bool isPolling() const { return bool(m_positionTask); }
    LumoraPlaybackChannelSession *session(int channel) const { return m_sessions.value(channel); }

private:
    bool wantsSubStreams(int activeCount) const;
    void closeSession(int channel);
    void openSessions();
    void watchPosition();
    QCoro::Task<> pollPosition(std::shared_ptr<const Cancellation> run);
    void report(double position);
    std::optional<int> lowestActiveChannel() const;

    const QString m_host;
    const quint16 m_rtspsPort;
    const QString m_username;
    const QString m_token;
    const QString m_fingerprint;
    const QHash<int, LumoraNVRChannel> m_cameras;
    const quint32 m_dayStart;
    const quint32 m_dayEnd;
    Clock &m_clock;

    PlaybackChannelSources m_channelSources;
    QHash<int, LumoraPlaybackChannelSession *> m_sessions;
    QSet<int> m_activeChannels;
    bool m_isPaused = false;
    double m_scale = 1.0;
    bool m_subStreams = false;
    double m_position;
    quint32 m_lastReportedSecond = 0;
    std::shared_ptr<Cancellation> m_positionTask;
    PositionHandler m_onPositionChange;
    SessionFactory m_makeSession;
};

} // namespace daze

/*
 * The constructor installs a default session factory, and setSessionFactory() may replace it.
 * setActiveChannels() filters the asked channels to known cameras, closes sessions that no longer
 * fit, and opens the missing ones at the current position, speed and pause state. It then starts a
 * single polling coroutine. That coroutine is guarded by a shared Cancellation and a QPointer,
 * reads the position and hands it to report(). report() clamps the position to the day and calls
 * the handler only when the whole second changes. stop() cancels the poll and closes every
 * session.
 */
#include "Streaming/LumoraNVRPlaybackEngine.h"

#include "Base/Cancellation.h"
#include "Base/Clock.h"

#include <QPointer>

#include <algorithm>
#include <cmath>

namespace daze {

LumoraNVRPlaybackEngine::LumoraNVRPlaybackEngine(QString host, quint16 rtspsPort, QString username,
                                                 QString token, QString fingerprint,
                                                 QHash<int, LumoraNVRChannel> cameras, quint32 dayStart,
                                                 quint32 dayEnd, quint32 initialPosition, Clock &clock,
                                                 QObject *parent)
    : PlaybackEngine(parent)
    , m_host(std::move(host))
    , m_rtspsPort(rtspsPort)
    , m_username(std::move(username))
    , m_token(std::move(token))
    , m_fingerprint(std::move(fingerprint))
    , m_cameras(std::move(cameras))
    , m_dayStart(dayStart)
    , m_dayEnd(dayEnd)
    , m_clock(clock)
    , m_channelSources(this)
    , m_position(initialPosition)
{
    // Each session gets a feed of its own; the clock is captured by reference, so it must outlive
    // every session made here.
    m_makeSession = [&clock](const SessionRequest &request) -> LumoraPlaybackChannelSession * {
        return new LumoraPlaybackSession(request.parameters, request.source,
                                         std::make_shared<LumoraPlaybackFeed>(clock), clock);
    };
}

LumoraNVRPlaybackEngine::~LumoraNVRPlaybackEngine()
{
    stop();
}

void LumoraNVRPlaybackEngine::setOnPositionChange(PositionHandler handler)
{
    m_onPositionChange = std::move(handler);
}

NVRPlaybackChannelSource *LumoraNVRPlaybackEngine::channelSource(int channel)
{
    return m_channelSources.obtain(channel);
}

void LumoraNVRPlaybackEngine::removeChannelSource(int channel)
{
    // The source goes away: its session must not feed it any more. The channel stays active;
    // the next setActiveChannels() opens a session for it with a new source.
    if (m_channelSources.find(channel))
        closeSession(channel);
    m_channelSources.remove(channel);
}

bool LumoraNVRPlaybackEngine::wantsSubStreams(int activeCount) const
{
    // For example, one channel at 4x plays the main stream, one channel at 8x the sub-stream, and
    // two channels at 1x the sub-stream.
    return m_scale >= kSubStreamRate || activeCount >= 2;
}

void LumoraNVRPlaybackEngine::closeSession(int channel)
{
    // take() removes the entry before close(), so a session that frees itself on close is never
    // reached through m_sessions again.
    if (LumoraPlaybackChannelSession *session = m_sessions.take(channel))
        session->close();
}

void LumoraNVRPlaybackEngine::setActiveChannels(QSet<int> channels)
{
    QSet<int> active;
    for (int channel : channels) {
        if (m_cameras.contains(channel))
            active.insert(channel);
    }
    m_activeChannels = active;
    const bool subStreams = wantsSubStreams(int(m_activeChannels.size()));
    const bool changed = subStreams != m_subStreams;
    m_subStreams = subStreams;
    QList<int> open = m_sessions.keys();
    std::sort(open.begin(), open.end()); // one order every time, for the logs
    for (int channel : open) {
        // When the stream choice flipped, even still-active sessions are on the wrong stream and
        // are closed so they reopen below.
        if (changed || !m_activeChannels.contains(channel))
            closeSession(channel);
    }
    openSessions();
    watchPosition();
}

void LumoraNVRPlaybackEngine::openSessions()
{
    QList<int> channels(m_activeChannels.begin(), m_activeChannels.end());
    std::sort(channels.begin(), channels.end());
    for (int channel : channels) {
        // Sessions already open are left alone, so calling this again only fills the gaps.
        if (m_sessions.contains(channel) || !m_cameras.contains(channel))
            continue;
        SessionRequest request;
        request.channel = channel;
        request.source = m_channelSources.obtain(channel);
        request.parameters
            = { m_host,      m_rtspsPort, m_username, m_token, m_fingerprint, m_cameras.value(channel),
                m_subStreams };
        LumoraPlaybackChannelSession *session = m_makeSession(request);
        // A factory may refuse; the channel then stays without a session until the next
        // openSessions() call.
        if (!session)
            continue;
        m_sessions.insert(channel, session);
        session->play(m_position, m_scale, m_isPaused);
    }
}

void LumoraNVRPlaybackEngine::watchPosition()
{
    // At most one polling loop runs; stop() resets the task so that a later setActiveChannels()
    // starts a fresh one.
    if (m_positionTask)
        return;
    m_positionTask = std::make_shared<Cancellation>();
    // Started and not awaited: the coroutine runs on its own until its Cancellation is cancelled.
    pollPosition(m_positionTask);
}

std::optional<int> LumoraNVRPlaybackEngine::lowestActiveChannel() const
{
    if (m_activeChannels.isEmpty())
        return std::nullopt;
    return *std::min_element(m_activeChannels.begin(), m_activeChannels.end());
}

std::chrono::milliseconds LumoraNVRPlaybackEngine::positionPoll() const
{
    if (m_isPaused)
        return kPositionPoll;
    // The read is a lock and a copy; at 32x it is some 65 cheap wake-ups a second.
    const auto trail = std::chrono::milliseconds(qint64(kPositionTrail / m_scale * 1000));
    return std::clamp(trail, kFastestPositionPoll, kPositionPoll);
}

QCoro::Task<> LumoraNVRPlaybackEngine::pollPosition(std::shared_ptr<const Cancellation> run)
{
    // The engine may be destroyed while the coroutine sleeps; the coroutine keeps its own
    // reference to the Cancellation.
    QPointer self(this);
    try {
        while (!run->isCancelled()) {
            co_await m_clock.sleepUnlessCancelled(positionPoll(), run);
            if (run->isCancelled() || !self)
                co_return;
            const auto channel = lowestActiveChannel();
            LumoraPlaybackChannelSession *session = channel ? m_sessions.value(*channel) : nullptr;
            const std::optional<double> position = session ? session->position() : std::nullopt;
            // With no session yet, or no position from it, the round is skipped and the last
            // position stands.
            if (!position)
                continue;
            m_position = *position;
            report(*position);
        }
    } catch (...) { }
}

void LumoraNVRPlaybackEngine::report(double position)
{
    double clamped = std::min(position, double(m_dayEnd));
    clamped = std::max(clamped, double(m_dayStart));
    // A NaN passes through both comparisons unchanged, so it is caught only after them.
    if (std::isnan(clamped))
        clamped = double(m_dayStart);
    const quint32 second = quint32(clamped);
    // Positions 1000.2 and then 1000.9 both truncate to 1000, so only the first of them reaches
    // the handler.
    if (second == m_lastReportedSecond)
        return;
    m_lastReportedSecond = second;
    if (m_onPositionChange)
        m_onPositionChange(second);
}

void LumoraNVRPlaybackEngine::stop()
{
    m_activeChannels.clear();
    if (m_positionTask)
        m_positionTask->cancel();
    m_positionTask.reset();
    for (int channel : m_sessions.keys())
        closeSession(channel);
    // Runs after the sessions are closed, so no source keeps being fed once stop() returns.
    m_channelSources.cutOffAll();
}

void LumoraNVRPlaybackEngine::seek(QDateTime to)
{
    double seconds = double(to.toMSecsSinceEpoch()) / 1000.0;
    seconds = std::min(seconds, double(m_dayEnd));
    seconds = std::max(seconds, double(m_dayStart));
    // The seek target is clamped to the day the same way report() clamps positions.
    m_position = seconds;
    QPointer self(this);
    report(m_position);
    // The handler may destroy the engine, so the sessions are touched only if it survived.
    if (!self)
        return;
    for (LumoraPlaybackChannelSession *session : std::as_const(m_sessions))
        session->play(m_position, m_scale, m_isPaused);
}

void LumoraNVRPlaybackEngine::pause()
{
    m_isPaused = true;
    for (LumoraPlaybackChannelSession *session : std::as_const(m_sessions))
        session->pause();
}

void LumoraNVRPlaybackEngine::resume()
{
    m_isPaused = false;
    for (LumoraPlaybackChannelSession *session : std::as_const(m_sessions))
        session->resume(m_scale, m_position);
}

void LumoraNVRPlaybackEngine::setPlaybackRate(double rate)
{
    double clamped = std::min(rate, kMaximumRate);
    clamped = std::max(clamped, kMinimumRate);
    // A NaN rate is ignored, as is a rate equal to the current one.
    if (std::isnan(clamped) || clamped == m_scale)
        return;
    m_scale = clamped;
    // The server sends every picture at the speed asked; at the top speeds the tiles decode
    // only its key frames (the sub-streams of 8x and faster are not always there).
    m_channelSources.setKeyFramesOnly(PlaybackChannelSources::keyFramesOnlyAt(m_scale));
    const bool subStreams = wantsSubStreams(int(m_activeChannels.size()));
    const bool changed = subStreams != m_subStreams;
    m_subStreams = subStreams;
    if (changed) {
        // Before any session is reopened, the position is refreshed from the playing session, so
        // new sessions start where playback is rather than at the last poll.
        if (const auto channel = lowestActiveChannel()) {
            if (LumoraPlaybackChannelSession *session = m_sessions.value(*channel)) {
                if (const auto position = session->position())
                    m_position = *position;
            }
        }
        QList<int> open = m_sessions.keys();
        std::sort(open.begin(), open.end());
        for (int channel : open) {
            // Cameras without a sub-stream keep their session and only change speed.
            if (m_cameras.value(channel).hasSubStream)
                closeSession(channel);
        }
        // Taken before openSessions(): new sessions already start at the new speed through play(),
        // so only the kept ones need changeSpeed().
        const QList<int> kept = m_sessions.keys();
        openSessions();
        if (!m_isPaused) {
            for (int channel : kept)
                m_sessions.value(channel)->changeSpeed(m_scale, m_position);
        }
        return;
    }
    // While paused, the new speed reaches the sessions through resume().
    if (!m_isPaused) {
        for (LumoraPlaybackChannelSession *session : std::as_const(m_sessions))
            session->changeSpeed(m_scale, m_position);
    }
}

} // namespace daze

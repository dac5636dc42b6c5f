/*
 * Provides a fake playback backend and engine. The backend logs each call to its own list and to a
 * history it shares with its engines, then waits at the gate. After that it throws a scripted
 * failure, answers empty when unreachable, or answers from the per-camera and per-month tables.
 * Engines are handed out only after a successful prepare() and before teardown(), and each writes
 * to the shared history with its own prefix, so one list holds backend and engine calls in order.
 * Each engine keeps its position, pause flag, active channels and rate. A test drives it with
 * play(), restartChannels() and failChannels().
 */
#include "support/FakePlayback.h"

#include <algorithm>

namespace daze::test {

FakePlaybackEngine::FakePlaybackEngine(quint32 dayStart, quint32 dayEnd, quint32 initialSeek, QObject *parent)
    : PlaybackEngine(parent)
    , m_dayStart(dayStart)
    , m_dayEnd(dayEnd)
    , m_position(initialSeek)
    , m_sources(this)
{ }

FakePlaybackEngine::~FakePlaybackEngine() = default;

void FakePlaybackEngine::record(const QString &call)
{
    // Every call goes to the engine's own list. The shared journal, when set, gets the same call
    // with this engine's prefix.
    m_calls.append(call);
    if (journal)
        journal->append(journalPrefix + call);
}

void FakePlaybackEngine::setOnPositionChange(PositionHandler handler)
{
    record(QStringLiteral("setOnPositionChange"));
    m_onPosition = std::move(handler);
}

NVRPlaybackChannelSource *FakePlaybackEngine::channelSource(int channel)
{
    record(QStringLiteral("channelSource(%1)").arg(channel));
    return m_sources.obtain(channel);
}

void FakePlaybackEngine::removeChannelSource(int channel)
{
    record(QStringLiteral("removeChannelSource(%1)").arg(channel));
    m_sources.remove(channel);
}

void FakePlaybackEngine::setActiveChannels(QSet<int> channels)
{
    // Sorting makes the log independent of QSet order: {1, 0} logs "setActiveChannels(0,1)" and an
    // empty set logs "setActiveChannels()".
    QList<int> sorted(channels.begin(), channels.end());
    std::sort(sorted.begin(), sorted.end());
    QStringList texts;
    for (const int channel : sorted)
        texts.append(QString::number(channel));
    record(QStringLiteral("setActiveChannels(") + texts.join(u',') + u')');
    m_active = std::move(channels);
}

void FakePlaybackEngine::stop()
{
    record(QStringLiteral("stop"));
    m_stopped = true;
}

void FakePlaybackEngine::seek(QDateTime to)
{
    // The position is clamped to the day, but the log shows the requested second. With a day of
    // 1000..2000, seek to 2500 logs "seek(2500)" and sets the position to 2000.
    const qint64 seconds = std::clamp<qint64>(to.toSecsSinceEpoch(), m_dayStart, m_dayEnd);
    record(QStringLiteral("seek(%1)").arg(to.toSecsSinceEpoch()));
    m_position = quint32(seconds);
}

void FakePlaybackEngine::pause()
{
    record(QStringLiteral("pause"));
    m_paused = true;
}

void FakePlaybackEngine::resume()
{
    record(QStringLiteral("resume"));
    m_paused = false;
}

void FakePlaybackEngine::setPlaybackRate(double rate)
{
    record(QStringLiteral("setPlaybackRate(") + QString::number(rate) + u')');
    m_rate = rate;
    m_sources.setKeyFramesOnly(PlaybackChannelSources::keyFramesOnlyAt(rate));
}

void FakePlaybackEngine::play(int seconds)
{
    // Advances one second per step and reports each one. It stops early when isWorking() is false,
    // playback is paused, no channel is active or the day's end is reached. From dayEnd - 2,
    // play(5) makes two callbacks and ends at dayEnd.
    for (int i = 0; i < seconds; ++i) {
        if (!isWorking() || m_paused || m_active.isEmpty() || m_position >= m_dayEnd)
            return;
        ++m_position;
        if (m_onPosition)
            m_onPosition(m_position);
    }
}

void FakePlaybackEngine::restartChannels()
{
    if (!isWorking())
        return;
    for (const int channel : std::as_const(m_active)) {
        // Only active channels that already have a source are touched. Inactive channels keep
        // their status.
        if (NVRPlaybackChannelSource *source = m_sources.find(channel)) {
            source->beginNewStream();
            source->setAwaitingKeyframe(true);
            source->setStatus(SourceStatus::connecting());
        }
    }
}

void FakePlaybackEngine::failChannels(const QString &text)
{
    if (!isWorking())
        return;
    for (const int channel : std::as_const(m_active)) {
        if (NVRPlaybackChannelSource *source = m_sources.find(channel))
            source->setStatus(SourceStatus::error(text));
    }
}

FakePlaybackBackend::FakePlaybackBackend(QObject *parent)
    : PlaybackBackend(parent)
{ }

FakePlaybackBackend::~FakePlaybackBackend() = default;

void FakePlaybackBackend::record(const QString &call)
{
    m_calls.append(call);
    // The history is shared with the engines, so backend and engine calls interleave here.
    m_history->append(call);
}

QCoro::Task<QTimeZone> FakePlaybackBackend::prepare()
{
    record(QStringLiteral("prepare"));
    co_await m_gate.pass(QStringLiteral("prepare"));
    // The failure is thrown after the gate wait and before m_prepared is set, so makeEngine()
    // keeps refusing.
    if (prepareFailure)
        std::rethrow_exception(prepareFailure);
    m_prepared = true;
    co_return zone;
}

QCoro::Task<QSet<int>> FakePlaybackBackend::recordingDays(int year, int month, QTimeZone)
{
    // The month is zero-padded, as in "recordingDays(2026-03)". The table key is year * 100 +
    // month, for example 202603.
    record(QStringLiteral("recordingDays(%1-%2)").arg(year).arg(month, 2, 10, QLatin1Char('0')));
    co_await m_gate.pass(QStringLiteral("recordingDays"));
    if (listingFailure)
        std::rethrow_exception(listingFailure);
    if (unreachable)
        co_return QSet<int> {};
    co_return daysByMonth.value(year * 100 + month);
}

QCoro::Task<QList<PlaybackSegment>> FakePlaybackBackend::segments(CameraConfig camera, quint32 dayStart,
                                                                  quint32 dayEnd)
{
    record(QStringLiteral("segments(%1, %2, %3)").arg(camera.name).arg(dayStart).arg(dayEnd));
    co_await m_gate.pass(QStringLiteral("segments"));
    // The global failure wins over a per-camera one, and both win over `unreachable`. A camera
    // missing from the table gets an empty list.
    if (listingFailure)
        std::rethrow_exception(listingFailure);
    if (const std::exception_ptr failure = listingFailureByCamera.value(camera.id))
        std::rethrow_exception(failure);
    if (unreachable)
        co_return QList<PlaybackSegment> {};
    co_return segmentsByCamera.value(camera.id);
}

QCoro::Task<QList<PlaybackEvent>> FakePlaybackBackend::events(CameraConfig camera, quint32 dayStart,
                                                              quint32 dayEnd)
{
    record(QStringLiteral("events(%1, %2, %3)").arg(camera.name).arg(dayStart).arg(dayEnd));
    co_await m_gate.pass(QStringLiteral("events"));
    if (listingFailure)
        std::rethrow_exception(listingFailure);
    if (const std::exception_ptr failure = listingFailureByCamera.value(camera.id))
        std::rethrow_exception(failure);
    if (unreachable)
        co_return QList<PlaybackEvent> {};
    co_return eventsByCamera.value(camera.id);
}

QCoro::Task<std::optional<QByteArray>> FakePlaybackBackend::snapshot(CameraConfig camera, PlaybackEvent event,
                                                                     std::shared_ptr<const Cancellation>)
{
    record(QStringLiteral("snapshot(%1, %2)").arg(camera.name).arg(event.id));
    co_await m_gate.pass(QStringLiteral("snapshot"));
    // There is no failure injection and the cancellation is ignored. An unknown event or an
    // unreachable recorder gives an empty optional.
    const auto found = snapshotsByEvent.constFind(event.id);
    if (unreachable || found == snapshotsByEvent.constEnd())
        co_return std::optional<QByteArray> {};
    co_return std::optional<QByteArray> { *found };
}

std::unique_ptr<PlaybackEngine> FakePlaybackBackend::makeEngine(quint32 dayStart, quint32 dayEnd,
                                                                quint32 initialSeek)
{
    record(QStringLiteral("makeEngine(%1, %2, %3)").arg(dayStart).arg(dayEnd).arg(initialSeek));
    // The request is logged even when refused. There is no engine before prepare() has succeeded
    // or after teardown().
    if (!m_prepared || m_tornDown)
        return nullptr;
    auto engine = std::make_unique<FakePlaybackEngine>(dayStart, dayEnd, initialSeek);
    engine->journal = m_history;
    // Numbering follows how many engines this backend has made, so the first engine's seek shows
    // in the history as "e1.seek(...)".
    engine->journalPrefix = QStringLiteral("e%1.").arg(m_engines.size() + 1);
    m_engines.append(engine.get());
    return engine;
}

std::optional<int> FakePlaybackBackend::channel(const CameraConfig &camera) const
{
    const auto found = channelsByCamera.constFind(camera.id);
    // A camera with no mapped channel yields no channel rather than a default.
    if (found == channelsByCamera.constEnd())
        return std::nullopt;
    return *found;
}

void FakePlaybackBackend::teardown()
{
    record(QStringLiteral("teardown"));
    m_tornDown = true;
}

} // namespace daze::test

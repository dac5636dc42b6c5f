/*
 * Serves a Foscam NVR's recordings through one control connection taken from the connection pool.
 * prepare() obtains a connection, reads the recorder's system time under a deadline and derives
 * the recording time zone, trying up to kPrepareAttempts times with kRetryPause between tries. The
 * deadline is a race between two detached children, runQuery and runDeadline, that share a Race;
 * systemTimeWithin waits on whichever finishes first. recordingDays and segments query the held
 * connection and answer empty on any failure or when the connection changed meanwhile. teardown()
 * raises m_teardowns, which prepare() and usableConnection() compare against after each wait, and
 * lets the connection go.
 */
#include "App/Playback/FoscamPlaybackBackend.h"

#include "Base/Cancellation.h"
#include "Base/PlaybackLog.h"
#include "Protocols/NVR/NVRControlConnection.h"
#include "Protocols/NVR/NVRControlConnectionPool.h"
#include "Streaming/NVRPlaybackMultiplexer.h"

#include <QPointer>

#include <QCoroSignal>

#include <exception>
#include <variant>

namespace daze {

// The only factory: every NVRConnectionFailure is marked worth retrying and carries the given
// context.
NVRConnectionFailure NVRConnectionFailure::timedOut(QString context)
{
    return NVRConnectionFailure(QStringLiteral("the NVR did not answer in time"), Retry::worthRetrying,
                                std::move(context));
}

namespace {

QString describe(const std::exception_ptr &failure)
{
    // Turns a captured failure into log text without ever rethrowing: an Error's logText(), a
    // standard exception's what(), else a fixed phrase.
    try {
        std::rethrow_exception(failure);
    } catch (const Error &error) {
        return error.logText();
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("unknown failure");
    }
}

// One segment per descriptor, in the recorder's order, nothing filtered or merged.
QList<PlaybackSegment> segmentsOf(const NVRControlConnection::SearchResult &found)
{
    QList<PlaybackSegment> result;
    result.reserve(found.records.size());
    for (const auto &record : found.records)
        result.append(PlaybackSegment { record.startSeconds, record.endSeconds });
    return result;
}

} // namespace

// One deadline race: the first of the query and the sleep to finish decides, the other is
// left to end by itself. The race, not the backend, is what either child resumes into.
struct FoscamPlaybackBackend::Race
{
    // Set by whichever child finishes first; the other child sees it and returns without touching
    // the race.
    bool decided = false;
    std::optional<NVRFeatureCodec::SystemTimeFields> fields;
    std::exception_ptr failure;
    // Cancelled when the race is decided, so the deadline's sleep ends early once the query wins;
    // `done` is what systemTimeWithin waits on.
    std::shared_ptr<Cancellation> sleep = std::make_shared<Cancellation>();
    std::shared_ptr<Cancellation> done = std::make_shared<Cancellation>();

    // Fires both cancellations; cancelling `done` resumes a systemTimeWithin that is waiting.
    void decide()
    {
        decided = true;
        sleep->cancel();
        done->cancel();
    }
};

// Clock and pool are held by reference for the backend's whole life; absent dependencies fall back
// to the process-wide ones.
FoscamPlaybackBackend::FoscamPlaybackBackend(CameraConfig reference, QString password,
                                             Dependencies dependencies, QObject *parent)
    : PlaybackBackend(parent)
    , m_reference(std::move(reference))
    , m_password(std::move(password))
    , m_clock(dependencies.clock ? *dependencies.clock : Clock::system())
    , m_pool(dependencies.pool ? *dependencies.pool : NVRControlConnectionPool::shared())
    , m_openContext(dependencies.openContext)
{ }

FoscamPlaybackBackend::~FoscamPlaybackBackend()
{
    // Releases the held connection; coroutines still in flight find their QPointer empty and keep
    // nothing.
    teardown();
}

QString FoscamPlaybackBackend::recordingDaysQuery(int year, int month)
{
    // QString::arg gives unpadded decimals: year 2026, month 3 gives
    // "getSearchRecDay&year=2026&month=3".
    return QStringLiteral("getSearchRecDay&year=%1&month=%2").arg(year).arg(month);
}

std::optional<quint32> FoscamPlaybackBackend::recordingDayMask(const QString &text)
{
    // Ten digits is the most an unsigned 32-bit value needs (4294967295); a 64-bit accumulator
    // cannot overflow on ten digits.
    if (text.isEmpty() || text.size() > 10)
        return std::nullopt;
    quint64 value = 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + quint64(c.unicode() - u'0');
    }
    // "4294967295" passes, "4294967296" is refused.
    if (value > 0xFFFF'FFFFull)
        return std::nullopt;
    return quint32(value);
}

QCoro::Task<std::shared_ptr<NVRControlConnection>> FoscamPlaybackBackend::obtain()
{
    // Addresses the NVR by the reference camera's host, port and user with the backend's password;
    // pool failures propagate to the caller.
    co_return co_await m_pool.obtain(m_reference.host, m_reference.port, m_reference.username, m_password);
}

void FoscamPlaybackBackend::letGo(std::shared_ptr<NVRControlConnection> connection)
{
    if (!connection)
        return;
    // Our one pool reference; the last one closes the connection, which needs no waiting here.
    connection->release();
}

// Static and holding only the race and the connection, so a query that lost to the deadline may
// finish after the backend is gone. Every failure is caught and handed to the race, since nothing
// awaits this task.
QCoro::Task<> FoscamPlaybackBackend::runQuery(std::shared_ptr<Race> race,
                                              std::shared_ptr<NVRControlConnection> connection)
{
    std::optional<NVRFeatureCodec::SystemTimeFields> fields;
    std::exception_ptr failure;
    try {
        fields = (co_await connection->systemTime()).fields;
    } catch (...) {
        failure = std::current_exception();
    }
    // The deadline already decided: the late answer, or failure, is dropped.
    if (race->decided)
        co_return;
    race->fields = std::move(fields);
    race->failure = failure;
    race->decide();
}

// sleepUnlessCancelled yields true only when the full limit passed; false means race->sleep was
// cancelled because the query won. A throwing sleep counts as not run out.
QCoro::Task<> FoscamPlaybackBackend::runDeadline(std::shared_ptr<Race> race, Clock *clock,
                                                 std::chrono::milliseconds limit)
{
    bool ranOut = false;
    try {
        ranOut = co_await clock->sleepUnlessCancelled(limit, race->sleep);
    } catch (...) {
        ranOut = false;
    }
    if (!ranOut || race->decided)
        co_return;
    race->failure = std::make_exception_ptr(NVRConnectionFailure::timedOut(QStringLiteral("getSystemTime")));
    race->decide();
}

QCoro::Task<NVRFeatureCodec::SystemTimeFields>
FoscamPlaybackBackend::systemTimeWithin(std::shared_ptr<NVRControlConnection> connection,
                                        std::chrono::milliseconds limit)
{
    auto race = std::make_shared<Race>();
    Clock *clock = &m_clock;
    // Neither child is awaited; each runs to its first wait and then resumes by itself, so the
    // race may already be decided before the check below.
    runQuery(race, connection);
    runDeadline(race, clock, limit);
    // Waiting for `cancelled` after it was already emitted would never resume, hence the check
    // first.
    if (!race->decided)
        co_await qCoro(race->done.get(), &Cancellation::cancelled);
    // With no failure only the query can have decided, so `fields` holds its answer.
    if (race->failure)
        std::rethrow_exception(race->failure);
    co_return *race->fields;
}

QCoro::Task<QTimeZone> FoscamPlaybackBackend::prepare()
{
    // Releasing the old connection first means a failing second prepare() leaves nothing held.
    QPointer<FoscamPlaybackBackend> self(this);
    // A second prepare() starts from nothing: the held connection is let go first.
    letGo(std::exchange(m_connection, nullptr));
    const quint64 teardowns = m_teardowns;
    // Gone or torn down meanwhile: nothing more is tried, and nothing is kept.
    const auto abandoned = [&self, teardowns] { return !self || self->m_teardowns != teardowns; };

    std::exception_ptr last = std::make_exception_ptr(NVRConnectionFailure::timedOut());
    Clock *clock = &m_clock;
    for (int attempt = 1; attempt <= kPrepareAttempts; ++attempt) {
        std::shared_ptr<NVRControlConnection> connection;
        try {
            connection = co_await obtain();
            // Torn down during login: the fresh connection goes back at once and the failure ends
            // the loop through the abandoned check below.
            if (abandoned()) {
                letGo(connection);
                throw NVRConnectionFailure::timedOut(QStringLiteral("torn down while logging in"));
            }
            // Stored before reading the clock, so a teardown() during the read releases it.
            m_connection = connection;
            const auto fields = co_await systemTimeWithin(connection, kSystemTimeDeadline);
            if (abandoned())
                throw NVRConnectionFailure::timedOut(QStringLiteral("torn down while reading the clock"));
            // The zone comes from the recorder's time fields together with this machine's wall
            // clock.
            co_return NVRFeatureCodec::recordingTimeZone(fields, m_clock.wallNow());
        } catch (...) {
            last = std::current_exception();
        }
        // Abandoned: no log, no further attempt; the last failure is rethrown.
        if (abandoned())
            std::rethrow_exception(last);
        PlaybackLog::info(
            QStringLiteral("foscam prepare attempt %1 failed: %2").arg(attempt).arg(describe(last)));
        // Only this attempt's own connection is let go; when obtain() failed, `connection` is null
        // and nothing is released.
        if (m_connection && m_connection == connection)
            letGo(std::exchange(m_connection, nullptr));
        if (attempt < kPrepareAttempts) {
            // A failing pause is ignored; the abandoned check runs either way.
            try {
                co_await clock->sleep(kRetryPause);
            } catch (...) { }
            if (abandoned())
                std::rethrow_exception(last);
        }
    }
    std::rethrow_exception(last);
}

QCoro::Task<QSet<int>> FoscamPlaybackBackend::recordingDays(int year, int month, QTimeZone)
{
    // The local copy keeps the connection alive through the query; comparing it with m_connection
    // afterwards detects a teardown or a swap.
    const std::shared_ptr<NVRControlConnection> connection = m_connection;
    if (!connection)
        co_return {};
    QPointer<FoscamPlaybackBackend> self(this);
    std::optional<QString> recRet;
    try {
        const NVRControlCodec::Response answer = co_await connection->query(recordingDaysQuery(year, month));
        recRet = answer.fields.value(QStringLiteral("recRet"));
    } catch (...) {
        // Any failure of the query answers no days.
        recRet.reset();
    }
    // An answer that arrives after a teardown belongs to nobody.
    if (!self || self->m_connection != connection || !recRet)
        co_return {};
    const auto mask = recordingDayMask(*recRet);
    if (!mask)
        co_return {};
    // The mask becomes the month's day numbers through the codec; the zone argument plays no part.
    const QList<int> days = NVRFeatureCodec::recordingDays(*mask, year, month);
    co_return QSet<int>(days.begin(), days.end());
}

QCoro::Task<QList<PlaybackSegment>> FoscamPlaybackBackend::segments(CameraConfig camera, quint32 dayStart,
                                                                    quint32 dayEnd)
{
    const std::shared_ptr<NVRControlConnection> connection = m_connection;
    // Only cameras addressed by an NVR channel index can be searched.
    const std::optional<int> index = channel(camera);
    if (!connection || !index)
        co_return {};
    QSet<int> channels;
    channels.insert(*index);
    QPointer<FoscamPlaybackBackend> self(this);
    QList<PlaybackSegment> result;
    try {
        // One channel, every kind of recording, between dayStart and dayEnd.
        result = segmentsOf(co_await connection->searchRecordings(dayStart, dayEnd, channels,
                                                                  NVRControlConnection::kAllRecordings));
    } catch (...) {
        result.clear();
    }
    if (!self || self->m_connection != connection)
        co_return {};
    co_return result;
}

QCoro::Task<QList<PlaybackEvent>> FoscamPlaybackBackend::events(CameraConfig, quint32, quint32)
{
    // A Foscam NVR keeps no events, so this and snapshot() always answer empty.
    co_return {};
}

QCoro::Task<std::optional<QByteArray>> FoscamPlaybackBackend::snapshot(CameraConfig, PlaybackEvent,
                                                                       std::shared_ptr<const Cancellation>)
{
    co_return std::nullopt;
}

QCoro::Task<std::shared_ptr<NVRControlConnection>>
FoscamPlaybackBackend::provideConnection(QPointer<FoscamPlaybackBackend> self)
{
    // Static with a QPointer, so a provider held by an engine that outlives the backend throws
    // instead of touching it.
    if (!self)
        throw NVRConnectionFailure::timedOut(QStringLiteral("backend gone"));
    co_return co_await self->usableConnection();
}

QCoro::Task<std::shared_ptr<NVRControlConnection>> FoscamPlaybackBackend::usableConnection()
{
    // The held connection is reused while usable; otherwise a fresh one replaces it.
    if (m_connection && m_connection->isUsable())
        co_return m_connection;
    QPointer<FoscamPlaybackBackend> self(this);
    const quint64 teardowns = m_teardowns;
    std::shared_ptr<NVRControlConnection> fresh = co_await obtain();
    // A teardown during obtain() means the fresh connection belongs to nobody: it is released and
    // the call fails.
    if (!self || self->m_teardowns != teardowns) {
        letGo(fresh);
        throw NVRConnectionFailure::timedOut(QStringLiteral("backend gone"));
    }
    // Swap first, then let the old one go.
    std::shared_ptr<NVRControlConnection> old = std::exchange(m_connection, fresh);
    letGo(std::move(old));
    co_return fresh;
}

std::unique_ptr<PlaybackEngine> FoscamPlaybackBackend::makeEngine(quint32 dayStart, quint32 dayEnd,
                                                                  quint32 initialSeek)
{
    // No connection before a successful prepare() or after teardown(), hence no engine.
    if (!m_connection)
        return nullptr;
    QPointer<FoscamPlaybackBackend> self(this);
    // The engine starts on the current connection and asks this provider when it needs a usable
    // one.
    NVRPlaybackMultiplexer::ConnectionProvider provider = [self]() { return provideConnection(self); };
    NVRPlaybackMultiplexer::Dependencies dependencies;
    dependencies.clock = &m_clock;
    dependencies.openContext = m_openContext;
    return std::make_unique<NVRPlaybackMultiplexer>(m_connection, std::move(provider), dayStart, dayEnd,
                                                    initialSeek, std::move(dependencies));
}

std::optional<int> FoscamPlaybackBackend::channel(const CameraConfig &camera) const
{
    // Only NVR channel-index transports map to a channel; any other camera has none.
    if (const auto *index = std::get_if<NVRChannelIndex>(&camera.transport))
        return index->cameraIndex;
    return std::nullopt;
}

void FoscamPlaybackBackend::teardown()
{
    // The counter rises before the release, so in-flight prepare() and usableConnection() discard
    // what they obtain; recordingDays and segments notice through the connection comparison.
    ++m_teardowns;
    letGo(std::exchange(m_connection, nullptr));
}

} // namespace daze

/*
 * Drives a Reolink recorder's playback through one shared API client. prepare() signs in with the
 * first camera's account, reads the recorder's zone and builds the planner that turns calendar
 * fields into seconds. recordingDays() unites every channel's month under one sign-in bracket.
 * segments() lists a channel's day, caches it per channel and hands it to the live engine;
 * makeEngine() seeds a new multiplexer from that cache and gives it a refresher that lists through
 * the same path. Each coroutine holds a QPointer to the backend and compares m_api with the client
 * it began with, so an answer that arrives after a teardown or a fresh prepare() is dropped.
 */
#include "App/Playback/ReolinkPlaybackBackend.h"

#include "Base/PlaybackLog.h"
#include "Model/CameraManagementError.h"
#include "Net/URLSessionFetcher.h"
#include "Streaming/ReolinkPlaybackMultiplexer.h"

#include <exception>
#include <variant>

namespace daze {

namespace {

// The camera's Reolink NVR channel, or null when its transport is another kind; every caller skips
// such cameras.
const ReolinkNVRChannel *reolinkChannel(const CameraConfig &camera)
{
    return std::get_if<ReolinkNVRChannel>(&camera.transport);
}

// A listing needs all three calendar fields. listFiles() answers a day that lacks any of them with
// nothing rather than querying it.
bool hasDay(const BaichuanCalendarFields &fields)
{
    return fields.year && fields.month && fields.day;
}

} // namespace

// Null dependencies fall back to the shared fetcher and the system clock. The planner starts in
// this computer's zone until prepare() learns the recorder's zone.
ReolinkPlaybackBackend::ReolinkPlaybackBackend(QList<CameraConfig> cameras, QString password,
                                               Dependencies dependencies, QObject *parent)
    : PlaybackBackend(parent)
    , m_cameras(std::move(cameras))
    , m_password(std::move(password))
    , m_fetcher(dependencies.fetcher ? *dependencies.fetcher : URLSessionFetcher::shared())
    , m_clock(dependencies.clock ? *dependencies.clock : Clock::system())
    , m_options(std::move(dependencies.options))
    , m_planner(QTimeZone::systemTimeZone())
{ }

ReolinkPlaybackBackend::~ReolinkPlaybackBackend() = default;

QCoro::Task<QTimeZone> ReolinkPlaybackBackend::prepare()
{
    // No camera means no host to sign in to, so the group fails as unreachable.
    if (m_cameras.isEmpty())
        throw CameraManagementError::unreachable();
    QPointer<ReolinkPlaybackBackend> self(this);
    const CameraConfig first = m_cameras.first();
    // This is a copy, so the stored options keep their own keepSignedIn for later sign-ins.
    CameraManagement::Options options = m_options;
    // The zone is asked under the sign-in that checked the account.
    options.keepSignedIn = true;
    std::unique_ptr<ReolinkCameraAPI> signedIn = co_await CameraManagement::connectReolink(
        first.host, first.username, m_password, m_fetcher, options);
    // From here on the client is shared, so coroutines still in flight keep it alive after m_api
    // is reset.
    const std::shared_ptr<ReolinkCameraAPI> api(signedIn.release());
    // The backend went during the sign-in, so the bracket that sign-in opened is closed on the new
    // client and the caller gets a failure instead of a zone.
    if (!self) {
        co_await api->endOperation();
        throw CameraManagementError::unreachable();
    }
    // m_api is stored before the zone query, so a teardown during that query, which resets m_api,
    // is caught by the check below.
    m_api = api;
    QTimeZone zone;
    // The failure is held and rethrown only after endOperation(), because a coroutine cannot
    // co_await inside a catch handler and the bracket must close either way.
    std::exception_ptr failure;
    try {
        zone = co_await api->deviceTimeZone();
    } catch (...) {
        failure = std::current_exception();
    }
    co_await api->endOperation();
    if (failure)
        std::rethrow_exception(failure);
    // If the backend was torn down or prepared afresh during the zone query, the zone is still
    // returned but the planner is left to the newer client.
    if (!self || m_api != api)
        co_return zone;
    m_planner = ReolinkReplayPlanner(zone);
    co_return zone;
}

// Each Reolink camera's channel is asked in turn under a single bracket. The zone parameter is
// unused, since the recorder's calendar fields are asked directly.
QCoro::Task<QSet<int>> ReolinkPlaybackBackend::recordingDays(int year, int month, QTimeZone)
{
    // Our own reference: the bracket is closed on this client even after a teardown.
    const std::shared_ptr<ReolinkCameraAPI> api = m_api;
    if (!api)
        co_return {};
    QPointer<ReolinkPlaybackBackend> self(this);
    QList<qint64> channels;
    for (const CameraConfig &camera : std::as_const(m_cameras)) {
        if (const auto *reolink = reolinkChannel(camera))
            channels.append(reolink->channel);
    }

    // holding records whether this coroutine opened a bracket, so it closes only the one it
    // opened.
    bool holding = false;
    try {
        co_await api->beginOperation();
        holding = true;
    } catch (...) {
        // Each channel's query then signs in by itself.
    }

    QSet<int> days;
    for (const qint64 channel : std::as_const(channels)) {
        // A teardown or a new prepare() stops the loop before the next channel is asked.
        if (!self || self->m_api != api)
            break;
        try {
            days.unite(co_await api->recordingDays(channel, year, month));
        } catch (...) {
            // A failing channel adds nothing; the others still count.
        }
    }
    // This is decided before endOperation() is awaited. Days gathered for a client that is no
    // longer current are answered as empty, not as a partial month.
    const bool current = self && self->m_api == api;
    if (holding)
        co_await api->endOperation();
    co_return current ? days : QSet<int> {};
}

// Both ends go through the planner. A file is dropped when either end has no instant or when its
// span is empty or reversed; for example, a file that starts and ends on the same second yields
// nothing.
QList<ReolinkRecordingFile>
ReolinkPlaybackBackend::convert(const QList<ReolinkCameraAPI::RecordingFile> &files,
                                const ReolinkReplayPlanner &planner)
{
    QList<ReolinkRecordingFile> result;
    result.reserve(files.size());
    for (const auto &file : files) {
        const auto start = planner.instant(file.start);
        const auto end = planner.instant(file.end);
        if (!start || !end || *start >= *end)
            continue;
        result.append(ReolinkRecordingFile { *start, *end });
    }
    return result;
}

QHash<int, ReolinkNVRChannel> ReolinkPlaybackBackend::channelMap(const QList<CameraConfig> &cameras)
{
    QHash<int, ReolinkNVRChannel> map;
    for (const CameraConfig &camera : cameras) {
        if (const auto *reolink = reolinkChannel(camera))
            map.insert(reolink->channel, *reolink);
    }
    return map;
}

// This is static and takes a QPointer, so the engine's refresher can call it after the backend is
// gone and simply get nothing.
QCoro::Task<QList<ReolinkRecordingFile>>
ReolinkPlaybackBackend::listFiles(QPointer<ReolinkPlaybackBackend> self, int channel,
                                  BaichuanCalendarFields day)
{
    // Nothing is asked without a live backend, a prepared client and a complete date.
    if (!self || !self->m_api || !hasDay(day))
        co_return {};
    // The client is kept so the answer can be matched, after the await, to the client that asked.
    const std::shared_ptr<ReolinkCameraAPI> api = self->m_api;
    QList<ReolinkCameraAPI::RecordingFile> listed;
    std::exception_ptr failure;
    try {
        listed = co_await api->recordingFiles(channel, *day.year, *day.month, *day.day, ReplayStream::sub);
    } catch (...) {
        failure = std::current_exception();
    }
    // Torn down, gone or prepared afresh meanwhile: the answer belongs to nobody now.
    if (!self || self->m_api != api)
        co_return {};
    // A failed listing is no empty one: what was listed last stays, here and in the engine.
    if (failure)
        std::rethrow_exception(failure);
    // The listing is converted with the planner as it is now and replaces the channel's cached
    // listing; makeEngine() seeds later engines from this cache.
    QList<ReolinkRecordingFile> files = convert(listed, self->m_planner);
    self->m_filesByChannel.insert(channel, files);
    co_return files;
}

// Only dayStart is used: its calendar day in the planner's zone picks which files the recorder
// lists.
QCoro::Task<QList<PlaybackSegment>> ReolinkPlaybackBackend::segments(CameraConfig camera, quint32 dayStart,
                                                                     quint32)
{
    const auto *reolink = reolinkChannel(camera);
    if (!m_api || !reolink)
        co_return {};
    QPointer<ReolinkPlaybackBackend> self(this);
    const int channel = reolink->channel;
    // A listing failure propagates from here to the caller, and the cache and the engine keep
    // their previous files.
    const QList<ReolinkRecordingFile> files
        = co_await listFiles(self, channel, m_planner.components(dayStart));
    if (!self)
        co_return {};
    // The live engine gets the same listing. m_engine is a QPointer, so it is null once that
    // engine is destroyed.
    if (self->m_api && self->m_engine)
        self->m_engine->setFiles(channel, files);
    QList<PlaybackSegment> result;
    result.reserve(files.size());
    for (const auto &file : files)
        result.append(PlaybackSegment { file.start, file.end });
    co_return result;
}

// This backend reports no events, so the list is always empty; snapshot() likewise always answers
// nothing.
QCoro::Task<QList<PlaybackEvent>> ReolinkPlaybackBackend::events(CameraConfig, quint32, quint32)
{
    co_return {};
}

QCoro::Task<std::optional<QByteArray>> ReolinkPlaybackBackend::snapshot(CameraConfig, PlaybackEvent,
                                                                        std::shared_ptr<const Cancellation>)
{
    co_return std::nullopt;
}

// Wraps listFiles() for the engine. Any failure, a listing error included, becomes an empty list
// rather than an exception inside the engine.
QCoro::Task<QList<ReolinkRecordingFile>>
ReolinkPlaybackBackend::refresh(QPointer<ReolinkPlaybackBackend> self, int channel,
                                BaichuanCalendarFields day)
{
    try {
        co_return co_await listFiles(self, channel, day);
    } catch (...) {
        // The engine keeps its list when the refresher answers empty.
        co_return {};
    }
}

// There is no engine without a prepared client or any camera. The multiplexer gets the first
// camera's account, the current planner and the channel of every Reolink camera.
std::unique_ptr<PlaybackEngine> ReolinkPlaybackBackend::makeEngine(quint32 dayStart, quint32 dayEnd,
                                                                   quint32 initialSeek)
{
    if (!m_api || m_cameras.isEmpty())
        return nullptr;
    const CameraConfig &first = m_cameras.first();
    auto engine = std::make_unique<ReolinkPlaybackMultiplexer>(first.host, first.username, m_password,
                                                               m_planner, channelMap(m_cameras), dayStart,
                                                               dayEnd, initialSeek, m_clock);
    // Every channel already listed is handed over, so the engine starts with its files without
    // asking again.
    for (auto it = m_filesByChannel.cbegin(); it != m_filesByChannel.cend(); ++it)
        engine->setFiles(it.key(), it.value());
    QPointer<ReolinkPlaybackBackend> self(this);
    // The refresher captures the day and a QPointer, never this. A refresh that runs after the
    // backend goes therefore answers empty through listFiles().
    const BaichuanCalendarFields day = m_planner.components(dayStart);
    engine->setFileRefresher([self, day](int channel) { return refresh(self, channel, day); });
    // Only the newest engine is remembered, and segments() updates that one.
    m_engine = engine.get();
    return engine;
}

std::optional<int> ReolinkPlaybackBackend::channel(const CameraConfig &camera) const
{
    if (const auto *reolink = reolinkChannel(camera))
        return reolink->channel;
    return std::nullopt;
}

// Drops the backend's reference to the client and the cached listings. Coroutines in flight keep
// their own reference and see that m_api changed; the planner and m_engine stay as they are.
void ReolinkPlaybackBackend::teardown()
{
    m_api.reset();
    m_filesByChannel.clear();
}

} // namespace daze

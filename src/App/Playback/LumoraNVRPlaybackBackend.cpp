/*
 * Serves a Lumora NVR's recordings through its HTTPS API and hands playback to a Lumora playback
 * engine. The first camera of the list supplies host, HTTPS port and certificate fingerprint (or
 * an injected transport) for one LumoraNVRAPI; prepare() reads the server's info, takes its RTSPS
 * port and sets m_prepared, which recordingDays, segments, events and makeEngine require.
 * teardown() clears the flag, and each query rechecks the QPointer and the flag after its await,
 * answering empty when either is gone. Server spans and events become whole epoch seconds, widened
 * outward and dropped when outside the unsigned 32-bit range. Each coroutine calls a copy of the
 * API object rather than the member.
 */
#include "App/Playback/LumoraNVRPlaybackBackend.h"

#include "Net/CertificateFingerprint.h"
#include "Protocols/Lumora/LumoraNVRError.h"
#include "Streaming/LumoraNVRPlaybackEngine.h"

#include <algorithm>
#include <limits>
#include <variant>

namespace daze {

namespace {

const LumoraNVRChannel *lumoraChannel(const CameraConfig &camera)
{
    return std::get_if<LumoraNVRChannel>(&camera.transport);
}

// Rounds toward negative infinity, not toward zero: 1500 ms gives 1, -1500 ms gives -((1500 + 999)
// / 1000) = -2.
qint64 floorSeconds(const QDateTime &moment)
{
    const qint64 ms = moment.toMSecsSinceEpoch();
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

// Rounds up: 1500 ms gives (1500 + 999) / 1000 = 2, -1500 ms gives -(1500 / 1000) = -1.
qint64 ceilSeconds(const QDateTime &moment)
{
    const qint64 ms = moment.toMSecsSinceEpoch();
    return ms >= 0 ? (ms + 999) / 1000 : -((-ms) / 1000);
}

// The largest second a quint32 field holds, kept as qint64 so the comparisons below cannot wrap.
constexpr qint64 kLastSecond = std::numeric_limits<quint32>::max();

} // namespace

LumoraNVRPlaybackBackend::LumoraNVRPlaybackBackend(QList<CameraConfig> cameras, QString token,
                                                   Dependencies dependencies, QObject *parent)
    : PlaybackBackend(parent)
    , m_cameras(std::move(cameras))
    , m_token(std::move(token))
    , m_clock(dependencies.clock ? *dependencies.clock : Clock::system())
{
    // No cameras or a first camera that is not a Lumora channel leaves m_api empty, so prepare()
    // throws and every query answers empty.
    if (m_cameras.isEmpty())
        return;
    const CameraConfig &first = m_cameras.first();
    // The camera's port serves as the RTSPS port until prepare() replaces it with the server's.
    m_rtspsPort = first.port;
    if (const auto *channel = lumoraChannel(first)) {
        // An injected transport replaces the fingerprint-pinned one built from the first camera.
        if (dependencies.transport)
            m_api.emplace(first.host, channel->httpsPort, m_token, std::move(dependencies.transport));
        else
            m_api.emplace(first.host, channel->httpsPort, m_token,
                          CertificateFingerprint::normalized(channel->fingerprint));
    }
}

LumoraNVRPlaybackBackend::~LumoraNVRPlaybackBackend() = default;

QCoro::Task<QTimeZone> LumoraNVRPlaybackBackend::prepare()
{
    if (!m_api)
        throw LumoraNVRError::malformedResponse(QStringLiteral("not a Lumora NVR camera"));
    QPointer<LumoraNVRPlaybackBackend> self(this);
    // The info call runs on a copy, so it proceeds even if the backend goes meanwhile; its
    // failures propagate.
    const LumoraNVRAPI api = *m_api;
    const LumoraNVRAPI::Info info = co_await api.info();
    // Gone meanwhile: the zone is still returned, but nothing is stored.
    if (self) {
        self->m_rtspsPort = info.rtspsPort;
        self->m_prepared = true;
    }
    // The zone is always this machine's system zone, not one read from the server.
    co_return QTimeZone::systemTimeZone();
}

QSet<int> LumoraNVRPlaybackBackend::days(const QList<LumoraNVRAPI::Span> &spans, const QDateTime &from,
                                         const QDateTime &to, const QTimeZone &zone)
{
    QSet<int> result;
    if (!from.isValid() || !to.isValid())
        return result;
    // One second before `to`, so a span ending exactly at the next month's midnight does not add
    // that day.
    const QDateTime lastOfRange = to.addSecs(-1);
    for (const auto &span : spans) {
        if (!span.start.isValid() || !span.end.isValid())
            continue;
        const QDateTime first = std::max(span.start, from);
        const QDateTime last = std::min(span.end, lastOfRange);
        // The walk starts at the day holding the clipped start and adds each day whose midnight is
        // not after the clipped end. For a March range, a span from 23:00 on the 30th to 01:00 on
        // 1 April gives 30 and 31. A span wholly outside the range adds nothing, since its first
        // midnight already lies past `last`.
        QDate day = first.toTimeZone(zone).date();
        QDateTime dayStart = day.startOfDay(zone);
        // At most the range's days: the walk is cut to [from, to).
        while (day.isValid() && dayStart.isValid() && dayStart <= last) {
            result.insert(day.day());
            day = day.addDays(1);
            dayStart = day.startOfDay(zone);
        }
    }
    return result;
}

std::optional<PlaybackSegment> LumoraNVRPlaybackBackend::segment(const LumoraNVRAPI::Span &span)
{
    // Start is floored and end ceiled so the segment covers the whole span: 10.4 s to 20.2 s gives
    // 10 to 21. Invalid or out-of-range spans are dropped.
    if (!span.start.isValid() || !span.end.isValid())
        return std::nullopt;
    const qint64 start = floorSeconds(span.start);
    const qint64 end = ceilSeconds(span.end);
    if (start < 0 || end < 0 || start > kLastSecond || end > kLastSecond)
        return std::nullopt;
    return PlaybackSegment { quint32(start), quint32(end) };
}

std::optional<PlaybackEvent> LumoraNVRPlaybackBackend::event(const LumoraNVRAPI::Event &answered)
{
    // Unknown kinds and invalid starts are dropped; negative times clamp to 0 rather than dropping
    // the event, unlike segment().
    const auto kind = playbackEventKind(answered.kind);
    if (!kind || !answered.start.isValid())
        return std::nullopt;
    const qint64 start = std::max<qint64>(0, floorSeconds(answered.start));
    if (start > kLastSecond)
        return std::nullopt;
    PlaybackEvent result;
    result.kind = *kind;
    result.start = quint32(start);
    if (answered.end) {
        // An end present but invalid drops the whole event; an absent end leaves result.end unset.
        if (!answered.end->isValid())
            return std::nullopt;
        const qint64 end = std::max<qint64>(0, ceilSeconds(*answered.end));
        if (end > kLastSecond)
            return std::nullopt;
        result.end = quint32(end);
    }
    result.id = answered.id;
    result.hasSnapshot = answered.hasSnapshot;
    return result;
}

QCoro::Task<QSet<int>> LumoraNVRPlaybackBackend::recordingDays(int year, int month, QTimeZone zone)
{
    if (!m_api || !m_prepared)
        co_return {};
    // The month runs from midnight of its 1st to midnight of the next month's 1st in the given
    // zone; an invalid month or zone answers empty.
    const QDate first(year, month, 1);
    if (!first.isValid() || !zone.isValid())
        co_return {};
    const QDateTime from = first.startOfDay(zone);
    const QDateTime to = first.addMonths(1).startOfDay(zone);
    if (!from.isValid() || !to.isValid())
        co_return {};
    QPointer<LumoraNVRPlaybackBackend> self(this);
    const LumoraNVRAPI api = *m_api;
    QStringList cameraIDs;
    // Only cameras on a Lumora channel are queried, each on its "main" stream, one after another.
    for (const CameraConfig &camera : std::as_const(m_cameras)) {
        if (const auto *channel = lumoraChannel(camera))
            cameraIDs.append(channel->cameraID);
    }
    QSet<int> result;
    std::exception_ptr failure;
    bool answered = false;
    for (const QString &cameraID : std::as_const(cameraIDs)) {
        try {
            const QList<LumoraNVRAPI::Span> spans
                = co_await api.recordings(cameraID, QStringLiteral("main"), from, to);
            result.unite(days(spans, from, to, zone));
            answered = true;
        } catch (...) {
            // One failing camera never hides the days of the others.
            failure = std::current_exception();
        }
        // Checked after every camera: a teardown or a gone backend answers empty even when some
        // days were already found.
        if (!self || !self->m_prepared)
            co_return {};
    }
    // A server that answered for no camera is one that failed, not one without recordings.
    if (failure && !answered)
        std::rethrow_exception(failure);
    co_return result;
}

QCoro::Task<QList<PlaybackSegment>> LumoraNVRPlaybackBackend::segments(CameraConfig camera, quint32 dayStart,
                                                                       quint32 dayEnd)
{
    const auto *channel = lumoraChannel(camera);
    if (!m_api || !m_prepared || !channel)
        co_return {};
    QPointer<LumoraNVRPlaybackBackend> self(this);
    const LumoraNVRAPI api = *m_api;
    const QDateTime from = QDateTime::fromSecsSinceEpoch(dayStart, Qt::UTC);
    // The upper end is dayEnd + 1 in 64 bits, making dayEnd inclusive without wrapping at the
    // largest quint32.
    const QDateTime to = QDateTime::fromSecsSinceEpoch(qint64(dayEnd) + 1, Qt::UTC);
    QList<LumoraNVRAPI::Span> spans;
    std::exception_ptr failure;
    try {
        spans = co_await api.recordings(channel->cameraID, QStringLiteral("main"), from, to);
    } catch (...) {
        failure = std::current_exception();
    }
    // Let go of meanwhile: the answer, or the failure, belongs to nobody.
    if (!self || !self->m_prepared)
        co_return {};
    // Unlike most answers here, a failure is rethrown when the backend is still prepared.
    if (failure)
        std::rethrow_exception(failure);
    // Spans that cannot become segments are skipped; the rest keep the server's order.
    QList<PlaybackSegment> result;
    result.reserve(spans.size());
    for (const auto &span : std::as_const(spans)) {
        if (const auto made = segment(span))
            result.append(*made);
    }
    co_return result;
}

QCoro::Task<QList<PlaybackEvent>> LumoraNVRPlaybackBackend::events(CameraConfig camera, quint32 dayStart,
                                                                   quint32 dayEnd)
{
    const auto *channel = lumoraChannel(camera);
    if (!m_api || !m_prepared || !channel)
        co_return {};
    QPointer<LumoraNVRPlaybackBackend> self(this);
    const LumoraNVRAPI api = *m_api;
    const QDateTime from = QDateTime::fromSecsSinceEpoch(dayStart, Qt::UTC);
    // The same inclusive range as segments(); events that cannot be converted are skipped.
    const QDateTime to = QDateTime::fromSecsSinceEpoch(qint64(dayEnd) + 1, Qt::UTC);
    QList<LumoraNVRAPI::Event> answered;
    std::exception_ptr failure;
    try {
        answered = co_await api.events(channel->cameraID, from, to);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !self->m_prepared)
        co_return {};
    if (failure)
        std::rethrow_exception(failure);
    QList<PlaybackEvent> result;
    result.reserve(answered.size());
    for (const auto &one : std::as_const(answered)) {
        if (const auto made = event(one))
            result.append(*made);
    }
    co_return result;
}

QCoro::Task<std::optional<QByteArray>>
LumoraNVRPlaybackBackend::snapshot(CameraConfig camera, PlaybackEvent event,
                                   std::shared_ptr<const Cancellation> cancellation)
{
    const auto *channel = lumoraChannel(camera);
    // Needs no prepare(): only an API, a Lumora camera and an event marked as having a snapshot.
    // Any failure, or the backend being gone, answers nothing.
    if (!m_api || !channel || !event.hasSnapshot)
        co_return std::nullopt;
    QPointer<LumoraNVRPlaybackBackend> self(this);
    const LumoraNVRAPI api = *m_api;
    try {
        QByteArray bytes = co_await api.snapshot(channel->cameraID, event.id, std::move(cancellation));
        if (!self)
            co_return std::nullopt;
        co_return bytes;
    } catch (...) {
        co_return std::nullopt;
    }
}

std::unique_ptr<PlaybackEngine> LumoraNVRPlaybackBackend::makeEngine(quint32 dayStart, quint32 dayEnd,
                                                                     quint32 initialSeek)
{
    // Nothing to play from before the server answered, or after the screen let it go.
    if (m_cameras.isEmpty() || !m_prepared)
        return nullptr;
    // Keyed by the camera's position in the list, the same index channel() answers; cameras
    // without a Lumora channel are left out.
    QHash<int, LumoraNVRChannel> cameras;
    for (int i = 0; i < m_cameras.size(); ++i) {
        if (const auto *channel = lumoraChannel(m_cameras.at(i)))
            cameras.insert(i, *channel);
    }
    const CameraConfig &first = m_cameras.first();
    const auto *firstChannel = lumoraChannel(first);
    // Host, user and fingerprint come from the first camera; the RTSPS port is the one prepare()
    // stored.
    return std::make_unique<LumoraNVRPlaybackEngine>(first.host, m_rtspsPort, first.username, m_token,
                                                     firstChannel ? firstChannel->fingerprint : QString(),
                                                     cameras, dayStart, dayEnd, initialSeek, m_clock);
}

std::optional<int> LumoraNVRPlaybackBackend::channel(const CameraConfig &camera) const
{
    // By the camera's own identifier: another server may well name its cameras alike.
    for (int i = 0; i < m_cameras.size(); ++i) {
        // Any camera whose id matches gets its list position, whatever its transport.
        if (m_cameras.at(i).id == camera.id)
            return i;
    }
    return std::nullopt;
}

void LumoraNVRPlaybackBackend::teardown()
{
    // The client holds no session; only no further engine is made.
    m_prepared = false;
}

} // namespace daze

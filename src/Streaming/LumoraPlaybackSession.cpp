#include "Streaming/LumoraPlaybackSession.h"

#include "Base/Cancellation.h"
#include "Base/Clock.h"
#include "Base/PlaybackLog.h"
#include "Net/CertificateMismatchError.h"
#include "Net/LocalNetworkDenied.h"
#include "Protocols/RTSP/RTSPClient.h"
#include "Protocols/RTSP/RTSPError.h"
#include "Streaming/CameraSourceError.h"

#include <QDateTime>
#include <QLocale>
#include <QTimeZone>
#include <QUrl>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace daze {

using namespace std::chrono_literals;

namespace {

const QString kNoRecording = QStringLiteral("No recording at or after this time");
const QString kUnsupportedFormat = QStringLiteral("This recording's video format can't be played");
const QString kTokenRefused = QStringLiteral("The NVR refused the device token");
const QString kCertificateChanged
    = QStringLiteral("The NVR's certificate is not the one trusted when it was added. If the NVR renewed it, "
                     "add the NVR again (+ → Add NVR…) to trust the new one.");
const QString kUnreachable = QStringLiteral("Could not reach the NVR");
const QString kNoAnswer = QStringLiteral("The NVR did not answer in time");
const QString kUnreadable = QStringLiteral("The NVR's answer could not be read");

// RTSP status 457 "Invalid Range" (RFC 2326 section 11.3.9): the asked time is past the
// recording; 404: nothing recorded for the path.
bool isNoRecording(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const RTSPError &error) {
        return error.kind() == RTSPError::Kind::unexpectedStatus
            && (error.status() == 457 || error.status() == 404);
    } catch (...) {
        return false;
    }
}

bool isNotFound(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const RTSPError &error) {
        return error.kind() == RTSPError::Kind::unexpectedStatus && error.status() == 404;
    } catch (...) {
        return false;
    }
}

bool isUnsupportedFormat(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const LumoraPlaybackError &) {
        return true;
    } catch (...) {
        return false;
    }
}

// A position outside what 32-bit seconds hold (or no number at all) is clamped first: the
// conversion of such a double to an integer is undefined.
quint32 wholeSecond(double position)
{
    if (!(position > 0))
        return 0;
    if (position >= 4294967295.0)
        return 4294967295u;
    return quint32(position);
}

bool holdsBlankOrControl(const QString &value)
{
    for (const QChar c : value) {
        if (c.isSpace() || c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            return true;
    }
    return false;
}

std::int64_t millisecondsBetween(MonotonicTime from, MonotonicTime to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Writes the first-picture line once the feed shows its first picture, or after the wait.
QCoro::Task<> logFirstPicture(std::shared_ptr<LumoraPlaybackFeed> feed, Clock *clock, QString cameraID,
                              MonotonicTime started, MonotonicTime opened, MonotonicTime answered,
                              bool reused)
{
    try {
        const bool pictured = co_await feed->waitForFirstFrame(LumoraPlaybackSession::kFirstPictureLogWait);
        // A session closed before its first picture has nothing to tell about it.
        if (!pictured && feed->isDetached())
            co_return;
        QString line = QStringLiteral("lumora ") + cameraID + QStringLiteral(": ");
        line += reused ? QStringLiteral("session reused")
                       : QStringLiteral("connected in %1 ms").arg(millisecondsBetween(started, opened));
        line += QStringLiteral(", PLAY answered in %1 ms").arg(millisecondsBetween(opened, answered));
        line += pictured
            ? QStringLiteral(", first picture after %1 ms").arg(millisecondsBetween(started, clock->now()))
            : QStringLiteral(", no picture within %1 s")
                  .arg(std::chrono::seconds(LumoraPlaybackSession::kFirstPictureLogWait).count());
        PlaybackLog::info(line);
    } catch (...) { }
}

} // namespace

// ---- error ----

LumoraPlaybackError::LumoraPlaybackError(Kind kind)
    : Error(kUnsupportedFormat, Retry::pointless)
    , m_kind(kind)
{ }

LumoraPlaybackError LumoraPlaybackError::unsupportedFormat()
{
    return LumoraPlaybackError(Kind::unsupportedFormat);
}

// ---- helpers ----

QString LumoraPlaybackSession::clockText(double position)
{
    const QDateTime moment = QDateTime::fromSecsSinceEpoch(qint64(wholeSecond(position)), QTimeZone::utc());
    return QLocale::c().toString(moment, QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
}

QString LumoraPlaybackSession::scaleText(double scale)
{
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, scale);
    return QString::fromLatin1(text, result.ptr - text);
}

QString LumoraPlaybackSession::ownText(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const Error &error) {
        return error.userText();
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("unknown failure");
    }
}

QString LumoraPlaybackSession::describe(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const CertificateMismatchError &) {
        // Our mismatch error speaks of trust on first use; a Lumora NVR is pinned when added.
        return kCertificateChanged;
    } catch (const RTSPError &error) {
        switch (error.kind()) {
        case RTSPError::Kind::unexpectedStatus:
            return error.status() == 401 ? kTokenRefused : error.userText();
        case RTSPError::Kind::connectionFailed:
            return kUnreachable;
        case RTSPError::Kind::timedOut:
            return kNoAnswer;
        case RTSPError::Kind::malformedResponse:
        case RTSPError::Kind::noSessionHeader:
            return kUnreadable;
        case RTSPError::Kind::invalidCharacters:
            return error.userText();
        }
        return error.userText();
    } catch (...) {
        return ownText(std::current_exception());
    }
}

QString LumoraPlaybackSession::playbackPath(const QString &cameraID, const QString &stream, double position)
{
    if (cameraID.isEmpty() || cameraID == QLatin1String(".") || cameraID == QLatin1String("..")
        || holdsBlankOrControl(cameraID))
        throw RTSPError::invalidCharacters(QStringLiteral("camera id"));
    return QStringLiteral("playback/") + QString::fromLatin1(QUrl::toPercentEncoding(cameraID)) + u'/'
        + stream + QStringLiteral("?start=") + QString::number(wholeSecond(position));
}

// ---- session ----

LumoraPlaybackSession::LumoraPlaybackSession(Parameters parameters, NVRPlaybackChannelSource *source,
                                             std::shared_ptr<LumoraPlaybackFeed> feed, Clock &clock)
    : m_parameters(std::move(parameters))
    , m_source(source)
    , m_feed(std::move(feed))
    , m_clock(clock)
{
    // The playhead follows the pictures shown, not the packets received (see LumoraPlaybackFeed).
    m_makePipeline
        = [source = m_source, feed = m_feed](const SDPSession::Media &media) -> std::optional<PacketSink> {
        if (!source)
            return std::nullopt;
        return source->makeRTPPipeline(media, LumoraPlaybackFeed::shownReporter(feed));
    };
}

LumoraPlaybackSession::~LumoraPlaybackSession()
{
    if (m_keepAlive)
        m_keepAlive->cancel();
    m_feed->detach();
    for (auto *client : { m_client.get(), m_closingClient.get() }) {
        if (client)
            client->close();
    }
}

std::shared_ptr<RTSPClient> LumoraPlaybackSession::makeClient(const QString &path) const
{
    auto *client = new RTSPClient(m_parameters.host, m_parameters.port, m_parameters.username,
                                  m_parameters.token, path, true, m_parameters.fingerprint, kResponseTimeout);
    // Deleted later: a request that the close ended still resumes from the client's events.
    return std::shared_ptr<RTSPClient>(client, [](RTSPClient *c) {
        c->close();
        c->deleteLater();
    });
}

bool LumoraPlaybackSession::hasQueuedRequest() const
{
    return std::any_of(m_queue.begin(), m_queue.end(),
                       [](const Operation &queued) { return queued.kind != Operation::Kind::keepAlive; });
}

bool LumoraPlaybackSession::hasLiveClient() const
{
    return m_client && !m_client->endReason();
}

void LumoraPlaybackSession::log(const QString &text) const
{
    PlaybackLog::info(QStringLiteral("lumora ") + m_parameters.camera.cameraID + QStringLiteral(": ") + text);
}

std::optional<double> LumoraPlaybackSession::position() const
{
    return m_feed->position();
}

void LumoraPlaybackSession::play(double position, double scale, bool previewOnly)
{
    if (m_closed)
        return;
    const int request = ++m_playRequest;
    if (m_source) {
        m_source->beginNewStream();
        m_source->setStatus(SourceStatus::connecting());
    }
    enqueue({ Operation::Kind::play, request, position, scale, previewOnly });
}

void LumoraPlaybackSession::pause()
{
    enqueue({ Operation::Kind::pause, m_playRequest });
}

void LumoraPlaybackSession::resume(double scale, double at)
{
    enqueue({ Operation::Kind::resume, m_playRequest, at, scale });
}

void LumoraPlaybackSession::changeSpeed(double scale, double at)
{
    enqueue({ Operation::Kind::changeSpeed, m_playRequest, at, scale });
}

void LumoraPlaybackSession::close()
{
    if (m_closed)
        return;
    m_closed = true;
    if (m_keepAlive)
        m_keepAlive->cancel();
    m_keepAlive.reset();
    m_feed->detach();
    m_closingClient = std::exchange(m_client, nullptr);
    m_queue.clear();
    if (!m_draining)
        finishClose();
}

void LumoraPlaybackSession::finishClose()
{
    // No TEARDOWN: the server lets the RTSP session lapse.
    m_closingClient.reset();
    deleteLater();
}

void LumoraPlaybackSession::enqueue(Operation operation)
{
    if (m_closed)
        return;
    m_queue.push_back(operation);
    if (!m_draining) {
        m_draining = true;
        // From the event loop, not from inside the caller: a burst of calls is queued whole
        // before the first runs, so an overtaken play is skipped before it sends anything.
        QMetaObject::invokeMethod(
            this, [this] { drain(); }, Qt::QueuedConnection);
    }
}

QCoro::Task<> LumoraPlaybackSession::drain()
{
    QPointer self(this);
    while (!m_queue.empty()) {
        const Operation operation = m_queue.front();
        m_queue.pop_front();
        if (m_closed)
            continue;
        try {
            co_await run(operation);
        } catch (...) {
            // Every operation handles its own failures; nothing may escape the queue.
        }
        if (!self)
            co_return;
    }
    m_draining = false;
    if (m_closed)
        finishClose();
    else
        Q_EMIT queueIdle();
}

QCoro::Task<> LumoraPlaybackSession::run(Operation operation)
{
    switch (operation.kind) {
    case Operation::Kind::play:
        if (operation.request == m_playRequest)
            co_await start(operation.position, operation.scale, operation.previewOnly);
        break;
    case Operation::Kind::pause:
        if (hasLiveClient()) {
            const auto client = m_client;
            try {
                co_await client->pause();
            } catch (...) {
                // A failed PAUSE changes nothing the user sees; the next play starts afresh.
            }
        }
        break;
    case Operation::Kind::resume:
    case Operation::Kind::changeSpeed:
        if (operation.request == m_playRequest)
            co_await resumeOrChangeSpeed(operation);
        break;
    case Operation::Kind::keepAlive:
        if (m_client) {
            const auto client = m_client;
            try {
                co_await client->keepAlive();
            } catch (...) {
                // A lapsed session shows itself at the next PLAY.
            }
        }
        break;
    }
}

QCoro::Task<> LumoraPlaybackSession::start(double at, double scale, bool previewOnly)
{
    QPointer self(this);
    const MonotonicTime started = m_clock.now();
    const bool reused = hasLiveClient();
    std::shared_ptr<RTSPClient> client;
    MonotonicTime opened;
    std::exception_ptr failure;
    try {
        client = co_await openClient(at);
        if (!self)
            co_return;
        opened = m_clock.now();
        RTSPClient::Headers headers;
        headers.append({ QStringLiteral("Range"), QStringLiteral("clock=") + clockText(at) + u'-' });
        headers.append({ QStringLiteral("Scale"), scaleText(previewOnly ? 1.0 : scale) });
        std::optional<PacketSink> pipeline;
        if (m_videoMedia)
            pipeline = m_makePipeline(*m_videoMedia);
        if (!pipeline)
            throw LumoraPlaybackError::unsupportedFormat();
        if (m_source)
            m_source->setAwaitingKeyframe(true);
        m_feed->expectPlay(std::move(*pipeline), std::floor(at), false);
        co_await client->play(std::move(headers));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        failStart(failure);
        co_return;
    }
    // Four 1080p streams at 32x are tens of megabytes a second to decrypt and split: read on
    // the connection's own thread, they leave the main thread to paint.
    client->receiveOnOwnThread();
    logFirstPicture(m_feed, &m_clock, m_parameters.camera.cameraID, started, opened, m_clock.now(), reused);

    if (previewOnly) {
        // The wait ends early for what the user asks next, which replaces the still frame; the
        // stream is paused all the same, so that a resume starts where the preview stands.
        // Named, not a temporary in the co_await: g++ 12 destroys such temporaries twice.
        std::function<bool()> giveUp = [self] { return !self || self->m_closed || self->hasQueuedRequest(); };
        const auto feed = m_feed;
        const bool pictured = co_await feed->waitForFirstFrame(kPreviewFrameWait, std::move(giveUp));
        if (!self || m_closed)
            co_return;
        if (pictured) {
            co_await m_clock.sleep(kPreviewHold);
            if (!self)
                co_return;
        }
        try {
            co_await client->pause();
        } catch (...) {
            // The still frame is shown; a stream that did not pause is stopped by the next play.
        }
        if (!self)
            co_return;
    }
    co_await m_clock.sleep(kSettleWait);
    if (!self)
        co_return;
    // A server that closed right after PLAY without a frame: the tile stops showing a
    // connection under way.
    if (!m_closed && client->endReason() && !m_feed->position() && m_source
        && m_source->status() == SourceStatus::connecting())
        m_source->setStatus(SourceStatus::idle());
}

void LumoraPlaybackSession::failStart(std::exception_ptr failure)
{
    if (m_closed)
        return;
    if (isNoRecording(failure)) {
        if (m_source)
            m_source->setStatus(SourceStatus::error(kNoRecording));
        return;
    }
    if (isUnsupportedFormat(failure)) {
        if (m_source)
            m_source->setStatus(SourceStatus::error(kUnsupportedFormat));
        return;
    }
    log(QStringLiteral("play failed: ") + ownText(failure));
    dropClient();
    if (m_source)
        m_source->setStatus(SourceStatus::error(describe(failure)));
}

QCoro::Task<std::shared_ptr<RTSPClient>> LumoraPlaybackSession::openClient(double at)
{
    if (hasLiveClient()) {
        // A copy, not the member: QCoro 0.8's return_value(U&&) moves from an lvalue, which
        // would empty m_client and close the connection with the caller's last reference.
        std::shared_ptr<RTSPClient> reused = m_client;
        co_return reused;
    }
    dropClient();
    QPointer self(this);
    QStringList streams;
    if (m_parameters.preferSubStream && m_parameters.camera.hasSubStream)
        streams << QStringLiteral("sub");
    streams << QStringLiteral("main");
    for (qsizetype i = 0; i < streams.size(); ++i) {
        const QString path = playbackPath(m_parameters.camera.cameraID, streams[i], at);
        std::shared_ptr<RTSPClient> client = makeClient(path);
        std::exception_ptr failure;
        try {
            co_await client->connect();
            if (!self)
                throw Cancelled();
            const RTSPClient::Setup setup = co_await client->describeAndSetup();
            if (!self)
                throw Cancelled();
            const auto track = std::find_if(setup.tracks.begin(), setup.tracks.end(), [](const auto &t) {
                return t.media.type == SDPSession::Media::MediaType::video;
            });
            if (track == setup.tracks.end())
                throw CameraSourceError::noVideoTrack();
            m_videoMedia = track->media;
            m_feed->configure(track->interleavedChannel);
            client->setOnPacket([feed = m_feed](std::uint8_t channel, const QByteArray &bytes) {
                feed->packet(channel, bytes);
            });
            // In stream order: once the connection is read on its own thread, the packets after a
            // PLAY answer must still find the pipeline that answer switches to.
            client->setOnResponseInStream(
                [feed = m_feed](const RTSPClient::Response &response) { feed->responseArrived(response); });
            if (m_closed)
                throw Cancelled();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            client.reset(); // closes the connection
            if (isNotFound(failure) && i + 1 < streams.size())
                continue;
            std::rethrow_exception(failure);
        }
        m_client = client;
        startKeepAlive();
        co_return client;
    }
    throw std::logic_error("no stream to try");
}

QCoro::Task<> LumoraPlaybackSession::resumeOrChangeSpeed(Operation operation)
{
    QPointer self(this);
    const bool isResume = operation.kind == Operation::Kind::resume;
    if (!hasLiveClient()) {
        co_await start(m_feed->position().value_or(operation.position), operation.scale, false);
        co_return;
    }
    const auto client = m_client;
    const MonotonicTime asked = m_clock.now();
    const std::optional<double> position = m_feed->position();
    std::exception_ptr failure;
    try {
        std::optional<PacketSink> pipeline;
        if (m_videoMedia)
            pipeline = m_makePipeline(*m_videoMedia);
        if (!pipeline)
            throw LumoraPlaybackError::unsupportedFormat();
        if (isResume && m_source)
            m_source->setAwaitingKeyframe(true);
        // A resume always starts a new stream; a speed change may keep the running one, whose
        // pipeline goes on until the answer.
        m_feed->expectPlay(std::move(*pipeline), position, !isResume);
        RTSPClient::Headers headers;
        headers.append({ QStringLiteral("Scale"), scaleText(operation.scale) });
        co_await client->play(std::move(headers));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || m_closed)
        co_return;
    if (!failure) {
        if (!isResume) {
            log(scaleText(operation.scale) + QStringLiteral("x ")
                + (m_feed->didContinue() ? QStringLiteral("in place") : QStringLiteral("restarted"))
                + QStringLiteral(", answered in %1 ms").arg(millisecondsBetween(asked, m_clock.now())));
        }
        co_return;
    }
    log((isResume ? QStringLiteral("resume failed: ") : QStringLiteral("speed change failed: "))
        + ownText(failure));
    co_await start(position.value_or(operation.position), operation.scale, false);
}

void LumoraPlaybackSession::dropClient()
{
    if (m_keepAlive)
        m_keepAlive->cancel();
    m_keepAlive.reset();
    m_client.reset();
}

void LumoraPlaybackSession::startKeepAlive()
{
    if (m_keepAlive)
        m_keepAlive->cancel();
    m_keepAlive = std::make_shared<Cancellation>();
    keepAliveLoop(m_keepAlive);
}

QCoro::Task<> LumoraPlaybackSession::keepAliveLoop(std::shared_ptr<const Cancellation> run)
{
    QPointer self(this);
    try {
        while (!run->isCancelled()) {
            co_await m_clock.sleepUnlessCancelled(kKeepAliveInterval, run);
            if (run->isCancelled() || !self)
                co_return;
            enqueue({ Operation::Kind::keepAlive, m_playRequest });
        }
    } catch (...) { }
}

} // namespace daze

/*
 * Runs one recorder channel's live stream as a series of attempts driven by ReconnectingSource.
 * connectAndStream reads the password, obtains a control link and opens a media session. It then
 * builds an Attempt holding the session, an H.264 decode pipeline and a FrameRoute, starts
 * readFrames without awaiting it, and loops as the watchdog. readFrames sends PCM to handleAudio
 * and queues video access units on the pipeline's worker, whose decoder hands pictures to
 * FrameRoute::deliver. Every stop path ends the current Attempt, so nothing it produces reaches
 * the source afterwards. Talk goes to a direct route when one is set, else through the current
 * attempt's session.
 */
#include "Streaming/NVRCameraSource.h"

#include "Base/Cancellation.h"
#include "Base/LiveLog.h"
#include "Base/TalkLog.h"
#include "Media/Audio/LiveAudioPlayer.h"
#include "Media/Decode/H264RTPDecodePipeline.h"
#include "Model/TalkError.h"
#include "Protocols/NVR/NVRControlLink.h"
#include "Protocols/NVR/NVRMediaSession.h"
#include "Protocols/NVR/NVRPooledControlLink.h"
#include "Protocols/NVR/NVRWire.h"
#include "Protocols/RTP/AnnexB.h"
#include "Streaming/CameraSource.h"
#include "Streaming/CameraSourceError.h"
#include "Streaming/FoscamNVRTalk.h"
#include "Streaming/NVRCameraSourceError.h"

#include <QPointer>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace daze {

using namespace std::chrono_literals;

namespace {

// The session goes in a task of its own, which owns it: the next attempt need not wait for the
// recorder's close acknowledgement.
QCoro::Task<> closeDetached(std::shared_ptr<NVRMediaSession> session)
{
    // Taking the shared_ptr by value keeps the session alive in this coroutine frame until close()
    // completes, even once every other owner has dropped it.
    QCoro::Task<> closing = session->close();
    co_await std::move(closing);
}

// The default MediaOpener: it binds the shared open context so the call matches the MediaOpener
// signature.
QCoro::Task<std::shared_ptr<NVRMediaSession>> openSharedMedia(std::shared_ptr<NVRControlLink> control,
                                                              QString host, quint16 port, int cameraIndex,
                                                              std::uint32_t streamSelector)
{
    QCoro::Task<std::shared_ptr<NVRMediaSession>> opening
        = NVRMediaSession::open(std::move(control), std::move(host), port, cameraIndex, streamSelector,
                                NVRWire::OpenContext::shared());
    std::shared_ptr<NVRMediaSession> session = co_await std::move(opening);
    co_return session;
}

} // namespace

// Where the decode worker of one attempt delivers its frames. Closed when the attempt ends:
// from then on its frames reach neither the latest-frame box nor the sink and schedule nothing.
struct NVRCameraSource::FrameRoute
{
    // Held for the whole of deliver() and by close(), so close() waits for a delivery in progress
    // and no delivery reaches the source after it returns.
    std::mutex lock;
    std::atomic<bool> open { true };
    NVRCameraSource *source;
    // One main-thread step at a time: it only notes that frames keep coming.
    std::atomic<bool> stepPending { false };

    explicit FrameRoute(NVRCameraSource *owner)
        : source(owner)
    { }

    void close()
    {
        std::lock_guard guard(lock);
        open = false;
    }

    static void deliver(const std::shared_ptr<FrameRoute> &route, const VideoFrame &frame)
    {
        std::lock_guard guard(route->lock);
        if (!route->open)
            return;
        NVRCameraSource *source = route->source;
        source->m_latestFrame.store(frame);
        // Only the first frame since the last frameDelivered posts a step; frameDelivered clears
        // the flag. For example, 30 frames decoded before the main thread runs post one step.
        if (!route->stepPending.exchange(true)) {
            // Queued on the source's thread with the source as context; frameDelivered re-checks
            // the route, since the attempt may have ended by then.
            QMetaObject::invokeMethod(
                source, [source, route] { source->frameDelivered(route); }, Qt::QueuedConnection);
        }
        // The sink gets every frame, still under the route's lock.
        source->m_frameSink.deliver(frame);
    }
};

// One connection attempt from the opened session on: the session, the decoder with its live
// queue, the frame route and what ended the reader.
struct NVRCameraSource::Attempt
{
    std::shared_ptr<NVRMediaSession> session;
    std::unique_ptr<H264RTPDecodePipeline> pipeline;
    std::shared_ptr<FrameRoute> route;
    std::mutex readLock;
    std::optional<QString> readEnd; // the reader's failure text, under readLock
    bool ended = false;

    // Idempotent. Nothing of the attempt reaches the source after it.
    void end()
    {
        // end() runs from endAttempt and again from the destructor; the flag makes the second call
        // do nothing.
        if (ended)
            return;
        ended = true;
        // Closing the route before the pipeline is reset is what makes the worker's last picture
        // go nowhere.
        if (route)
            route->close();
        // Joins the decode worker after its current picture, which goes nowhere.
        pipeline.reset();
        // The exchange leaves session null, and the close runs in its own task without being
        // awaited.
        if (session)
            closeDetached(std::exchange(session, nullptr));
    }

    // Returns a copy taken under readLock, because readFrames writes readEnd and the watchdog
    // reads it.
    std::optional<QString> readFailure()
    {
        std::lock_guard guard(readLock);
        return readEnd;
    }

    // Whichever owner drops the last reference, m_attempt or readFrames, still ends the attempt.
    ~Attempt() { end(); }
};

// Passes empty Dependencies, so the other constructor fills in every default.
NVRCameraSource::NVRCameraSource(CameraConfig config, int cameraIndex,
                                 std::shared_ptr<CredentialStore> credentialStore, bool useSubStream,
                                 QObject *parent)
    : NVRCameraSource(std::move(config), cameraIndex, std::move(credentialStore), useSubStream,
                      Dependencies(), parent)
{ }

NVRCameraSource::NVRCameraSource(CameraConfig config, int cameraIndex,
                                 std::shared_ptr<CredentialStore> credentialStore, bool useSubStream,
                                 Dependencies dependencies, QObject *parent)
    : ReconnectingSource(dependencies.clock, parent)
    , m_config(std::move(config))
    , m_cameraIndex(cameraIndex)
    , m_credentialStore(std::move(credentialStore))
    , m_dependencies(std::move(dependencies))
    , m_useSubStream(useSubStream)
{
    // Each seam left empty gets its production default, and a seam that was passed in is kept. The
    // clock is handed to ReconnectingSource as given.
    if (!m_dependencies.obtainControl)
        m_dependencies.obtainControl = &NVRPooledControlLink::obtain;
    if (!m_dependencies.openMedia)
        m_dependencies.openMedia = &openSharedMedia;
    if (!m_dependencies.makeAudioPlayer)
        m_dependencies.makeAudioPlayer
            = [](const AudioFormat &format) { return LiveAudioPlayer::create(format); };
    if (!m_dependencies.openDirectTalk)
        m_dependencies.openDirectTalk = &openTalkChannel;
    // The default wraps the session in a FoscamNVRTalk.
    if (!m_dependencies.makeSessionTalk)
        m_dependencies.makeSessionTalk = [](std::shared_ptr<NVRMediaSession> session) {
            return std::make_shared<FoscamNVRTalk>(std::move(session));
        };
    if (!m_dependencies.isLoginRefused)
        m_dependencies.isLoginRefused = &NVRPooledControlLink::isLoginRefused;
}

// Cancels the run and ends the attempt, then stops any player. Unlike stop(), it publishes no idle
// status.
NVRCameraSource::~NVRCameraSource()
{
    cancelRun();
    endAttempt();
    if (auto player = m_audioBox.take())
        player->stop();
}

QString NVRCameraSource::logName() const
{
    // For example, name Gate, channel 2 on the sub stream gives "Gate (NVR <host> ch 2 sub)".
    return m_config.name + QStringLiteral(" (NVR ") + m_config.host + QStringLiteral(" ch ")
        + QString::number(m_cameraIndex)
        + (m_useSubStream ? QStringLiteral(" sub)") : QStringLiteral(" main)"));
}

// Static so readFrames can describe a failure without touching the source.
QString NVRCameraSource::describe(const std::exception_ptr &failure)
{
    return CameraSource::describe(failure);
}

void NVRCameraSource::setDirectTalk(std::optional<DirectTalkRoute> route)
{
    if (route == m_directTalk)
        return;
    m_directTalk = std::move(route);
    // Talk is offered only while the status is live and a direct route is set.
    setCanTalk(status().isLive() && m_directTalk.has_value());
    Q_EMIT directTalkChanged();
}

void NVRCameraSource::setFrameSink(FrameSink sink)
{
    m_frameSink.set(std::move(sink));
}

std::optional<VideoFrame> NVRCameraSource::latestFrame() const
{
    return m_latestFrame.load();
}

void NVRCameraSource::stop()
{
    // Order: the run is cancelled, then the attempt ended, then idle is published and the last
    // frame and the player are dropped.
    cancelRun();
    endAttempt();
    updateStatus(SourceStatus::idle());
    m_latestFrame.clear();
    if (auto player = m_audioBox.take())
        player->stop();
}

void NVRCameraSource::endAttempt()
{
    if (!m_attempt)
        return;
    // Moving out first leaves m_attempt null before end() runs, so frameDelivered and openTalk see
    // no attempt. The local keeps the Attempt alive through end().
    std::shared_ptr<Attempt> attempt = std::move(m_attempt);
    attempt->end();
}

void NVRCameraSource::setUseSubStream(bool useSubStream)
{
    if (useSubStream == m_useSubStream)
        return;
    m_useSubStream = useSubStream;
    // A stopped source only records the choice; a running one restarts so the next attempt opens
    // the other stream.
    if (isRunning()) {
        stop();
        start();
    }
}

void NVRCameraSource::setListening(bool listening)
{
    // Stored even while no format is known; handleAudio builds the player once audio brings one.
    m_listening = listening;
    updateAudioPlayer();
}

void NVRCameraSource::updateAudioPlayer()
{
    const std::optional<AudioFormat> &format = audioFormat();
    // Without listening or without a known format, no player is kept.
    if (!m_listening || !format) {
        if (auto player = m_audioBox.take())
            player->stop();
        return;
    }
    bool current = false;
    // An existing player is kept only when its format matches the stream's.
    m_audioBox.withCurrent([&](LiveAudioPlayer &player) { current = player.format() == *format; });
    if (current)
        return;
    // A rate no player takes leaves the box empty; the previous player stops either way.
    if (auto previous = m_audioBox.replace(m_dependencies.makeAudioPlayer(*format)))
        previous->stop();
}

void NVRCameraSource::updateStatus(SourceStatus status)
{
    // Read before the status is moved into setStatus.
    const bool live = status.isLive();
    setStatus(std::move(status));
    setCanTalk(live && m_directTalk.has_value());
}

void NVRCameraSource::frameDelivered(const std::shared_ptr<FrameRoute> &route)
{
    // Cleared before the checks, so the next delivered frame can post another step even when this
    // one is dropped.
    route->stepPending = false;
    // Drops steps from a closed route, from a time with no attempt, or from a route that is not
    // the current attempt's.
    if (!route->open || !m_attempt || m_attempt->route != route)
        return;
    frameArrived();
}

QString NVRCameraSource::failureText(const std::exception_ptr &failure) const
{
    return describe(failure);
}

ReconnectingSource::AfterFailure NVRCameraSource::afterFailure(const std::exception_ptr &failure,
                                                               std::chrono::seconds wait) const
{
    AfterFailure after;
    try {
        std::rethrow_exception(failure);
    } catch (const NVRCameraSourceError &error) {
        // Only a missing stored password ends retrying; every other failure, including ones caught
        // by the second handler, keeps the default.
        after.endsRetrying = error.kind() == NVRCameraSourceError::Kind::noStoredPassword;
    } catch (...) { }
    // A recorder that refused the login locks the user out for a while after a few more tries.
    after.wait = m_dependencies.isLoginRefused(failure) ? std::max(wait, kAfterLoginRefused) : wait;
    after.connectLog = AfterFailure::ConnectLog::plain;
    return after;
}

QCoro::Task<> NVRCameraSource::connectAndStream(std::shared_ptr<Cancellation> run)
{
    // 1. The recorder's password, read afresh for every attempt. A store that cannot be read is
    //    retried; it never counts as "no password".
    const std::shared_ptr<CredentialStore> store = m_credentialStore;
    QCoro::Task<SecretRead> reading = store->readPassword(m_config.id);
    const SecretRead read = co_await unlessCancelled(run, std::move(reading));
    // An unreadable store becomes a retried error, while a readable store with no entry becomes
    // noStoredPassword, which ends retrying.
    if (!read.ok())
        throw CameraSourceError::credentialsUnreadable(read.error().message);
    if (!read.value())
        throw NVRCameraSourceError::noStoredPassword();

    // 2. A logged-in control connection. A run stopped meanwhile gives it straight back.
    const ControlObtainer obtain = m_dependencies.obtainControl;
    QCoro::Task<std::shared_ptr<NVRControlLink>> obtaining
        = obtain(m_config.host, m_config.port, m_config.username, *read.value());
    std::shared_ptr<NVRControlLink> control = co_await std::move(obtaining);
    // The obtained link carries one reference for this caller, so a cancelled run releases it
    // exactly once before leaving.
    if (run->isCancelled()) {
        control->release();
        throw Cancelled();
    }

    // 3. The media session; on failure the control connection goes back here.
    const MediaOpener openMedia = m_dependencies.openMedia;
    // The failure is captured outside the handler so the link is released once and the same
    // exception is rethrown.
    std::shared_ptr<NVRMediaSession> session;
    std::exception_ptr failure;
    try {
        QCoro::Task<std::shared_ptr<NVRMediaSession>> opening
            = openMedia(control, m_config.host, m_config.port, m_cameraIndex, m_useSubStream ? 1u : 0u);
        session = co_await std::move(opening);
    } catch (...) {
        failure = std::current_exception();
    }
    // On success the link's reference stays with the session, whose close gives it back.
    if (failure) {
        control->release();
        std::rethrow_exception(failure);
    }
    if (run->isCancelled()) {
        // No Attempt exists yet, so the freshly opened session is closed here on its own.
        closeDetached(std::move(session));
        throw Cancelled();
    }

    // 4. A new stream: the tile drops what it holds of the previous one.
    auto attempt = std::make_shared<Attempt>();
    attempt->session = session;
    // Set before frames can arrive, so frameDelivered can match routes against it.
    m_attempt = attempt;
    beginNewStream();

    // 5. The decoder takes its parameter sets from the stream; pictures go through its live
    //    queue to its own worker.
    attempt->route = std::make_shared<FrameRoute>(this);
    auto decoder = std::make_shared<VideoDecoder>(std::nullopt, ffmpegLogSubject(logName()));
    decoder->setOnDecodedFrame(
        [route = attempt->route](const VideoFrame &frame) { FrameRoute::deliver(route, frame); });
    attempt->pipeline = std::make_unique<H264RTPDecodePipeline>(std::move(decoder), clock());
    restartFrameClock();

    // 6. The reader.
    readFrames(QPointer<NVRCameraSource>(this), attempt);

    // 7. The watchdog, sleep first.
    for (;;) {
        QCoro::Task<bool> sleeping = clock().sleepUnlessCancelled(kTick, run);
        // A false result means the run was cancelled during the sleep.
        if (!co_await std::move(sleeping))
            throw Cancelled();
        // ended is set by endAttempt from stop, a restart or the destructor.
        if (attempt->ended)
            throw Cancelled();
        // A reader failure ends the attempt with its text, such as "connection ended: " followed
        // by the described exception.
        if (const std::optional<QString> ended = attempt->readFailure())
            throw NVRCameraSourceError::connectionEnded(*ended);
        const Watch verdict = watch();
        if (verdict == Watch::stalled) {
            // Replaced by the error in the same step, before anything else runs.
            updateStatus(SourceStatus::stalled());
            throw NVRCameraSourceError::stalled();
        }
        if (verdict == Watch::noFirstFrame)
            throw NVRCameraSourceError::noFirstFrame();
    }
}

QCoro::Task<> NVRCameraSource::readFrames(QPointer<NVRCameraSource> self, std::shared_ptr<Attempt> attempt)
{
    // This copy keeps the session usable for the pending read even after end() has exchanged it
    // out of the attempt.
    const std::shared_ptr<NVRMediaSession> session = attempt->session;
    // Null when the attempt ended before the reader started.
    if (!session)
        co_return;
    for (;;) {
        NVRMediaCodec::VideoFrame frame;
        std::exception_ptr failure;
        try {
            QCoro::Task<NVRMediaCodec::VideoFrame> next = session->nextVideoFrame();
            frame = co_await std::move(next);
        } catch (...) {
            failure = std::current_exception();
        }
        // An ended attempt (stopped, superseded, failed) reads nothing more and tells nobody.
        if (attempt->ended || !self)
            co_return;
        if (failure) {
            std::lock_guard guard(attempt->readLock);
            // The watchdog picks this text up on its next tick; the reader stops here.
            attempt->readEnd = describe(failure);
            co_return;
        }
        if (frame.isAudio()) {
            // For audio frames the width field carries the sample rate, which handleAudio reads as
            // rateField.
            self->handleAudio(frame.encoded, frame.width);
            continue;
        }
        QList<QByteArray> units = AnnexB::split(frame.encoded);
        // Empty payloads are skipped, and so is any frame that arrives after the pipeline is gone.
        if (units.isEmpty() || !attempt->pipeline)
            continue;
        H264AccessUnit unit(units);
        // The raw pointer depends on the pipeline's reset joining the worker that runs this
        // closure.
        VideoDecoder *decoder = &attempt->pipeline->decoder();
        // Read before the call because the unit is moved into the closure in the same argument
        // list, where evaluation order is unspecified.
        const bool key = unit.isKeyFrame;
        const bool disposable = unit.isDisposable;
        attempt->pipeline->liveQueue().submit(key, disposable, [decoder, unit = std::move(unit)] {
            try {
                decoder->decode(unit, std::nullopt, true);
            } catch (const std::exception &) {
                // A picture that cannot be decoded is lost; the watchdog catches a stream that
                // never decodes.
            }
        });
    }
}

void NVRCameraSource::handleAudio(const QByteArray &pcm, std::uint16_t rateField)
{
    // A rate field of 0 falls back to 8000 Hz; a field of 16000 gives 16-bit PCM at 16000 Hz.
    const AudioFormat format = AudioFormat::pcm16(rateField == 0 ? kDefaultAudioRate : double(rateField));
    // Only a format change rebuilds the player.
    if (audioFormat() != format) {
        setAudioFormat(format);
        updateAudioPlayer();
    }
    const std::uint32_t timestamp = m_audioSamples;
    // Two bytes per 16-bit sample: a 320-byte block advances the next timestamp by 160.
    m_audioSamples += std::uint32_t(pcm.size() / 2);
    m_audioBox.withCurrent([&](LiveAudioPlayer &player) { player.feed(pcm, true, timestamp); });
}

// ---- talk ----

QCoro::Task<std::shared_ptr<TalkChannel>> NVRCameraSource::openTalk()
{
    // The source may be destroyed while the password read is suspended, so it is checked through
    // this pointer afterwards.
    const QPointer<NVRCameraSource> self(this);
    // A copy, so a setDirectTalk during the awaits does not change this call.
    if (const std::optional<DirectTalkRoute> route = m_directTalk) {
        // Copied before suspending so the log line needs nothing from the source afterwards.
        const std::shared_ptr<CredentialStore> store = m_credentialStore;
        const QString name = logName();
        QCoro::Task<SecretRead> reading = store->readPassword(route->credentialsOf);
        const SecretRead read = co_await std::move(reading);
        if (!read.ok())
            throw CameraSourceError::credentialsUnreadable(read.error().message);
        // A direct route without a stored password refuses talk rather than opening without one.
        if (!read.value())
            throw TalkError::notConnected();
        TalkLog::info(name + QStringLiteral(": talking straight to the camera at ") + route->host + u':'
                      + QString::number(route->port));
        TalkRoute target { TalkRoute::FoscamDirect { route->host, route->port, route->username,
                                                     *read.value() } };
        if (!self)
            throw TalkError::notConnected();
        const TalkOpener opener = m_dependencies.openDirectTalk;
        QCoro::Task<std::shared_ptr<TalkChannel>> opening = opener(std::move(target));
        std::shared_ptr<TalkChannel> channel = co_await std::move(opening);
        co_return channel;
    }
    const SessionTalkFactory factory = m_dependencies.makeSessionTalk;
    // Between attempts there is no session and talk is refused.
    const std::shared_ptr<NVRMediaSession> session = m_attempt ? m_attempt->session : nullptr;
    if (!session || !factory)
        throw TalkError::notConnected();
    // The session's talk is opened before the factory wraps the session.
    QCoro::Task<> opening = session->openTalk();
    co_await std::move(opening);
    std::shared_ptr<TalkChannel> channel = factory(session);
    if (!channel)
        throw TalkError::notConnected();
    co_return channel;
}

} // namespace daze

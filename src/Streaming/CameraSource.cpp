#include "Streaming/CameraSource.h"

#include "Base/Cancellation.h"
#include "Base/LiveLog.h"
#include "Media/Audio/LiveAudioPlayer.h"
#include "Media/Decode/DecoderError.h"
#include "Model/TalkError.h"
#include "Net/CertificateMismatchError.h"
#include "Protocols/RTP/RTPPacket.h"
#include "Protocols/RTSP/RTSPError.h"
#include "Storage/CredentialStore.h"
#include "Streaming/CameraSourceError.h"
#include "Streaming/RTSPLiveConnection.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <QPointer>

namespace daze {

using namespace std::chrono_literals;

const QString CameraSource::kNVRNotReceiving
    = QStringLiteral("the NVR isn't receiving this camera right now");

namespace {

// What a recorder's certificate mismatch says: the user accepted that certificate when adding
// the recorder, so the way out is adding it again.
const QString kRecorderCertificateChanged = QStringLiteral(
    "The NVR's certificate is not the one trusted when it was added. If the NVR renewed it, add the NVR "
    "again (+ → Add NVR…) to trust the new one.");

constexpr int kNotFound = 404;

LiveVideoPipeline::Codec pipelineCodec(const std::optional<SDPSession::VideoCodec> &codec)
{
    using Kind = SDPSession::VideoCodec::Kind;
    if (!codec)
        return LiveVideoPipeline::Codec::other;
    switch (codec->kind) {
    case Kind::h264:
        return LiveVideoPipeline::Codec::h264;
    case Kind::hevc:
        return LiveVideoPipeline::Codec::hevc;
    case Kind::mjpeg:
        return LiveVideoPipeline::Codec::mjpeg;
    case Kind::other:
        return LiveVideoPipeline::Codec::other;
    }
    return LiveVideoPipeline::Codec::other;
}

} // namespace

// Where the decoder thread of one attempt delivers its frames. Closed when the attempt ends
// or the source stops: from then on its frames reach neither the latest-frame box nor the
// sink, and schedule nothing. The source is only touched while the route is open, and the
// source closes every route before it goes.
struct CameraSource::FrameRoute
{
    std::mutex lock;
    std::atomic<bool> open { true };
    CameraSource *source;
    std::atomic<bool> stepPending { false };

    explicit FrameRoute(CameraSource *owner)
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
        CameraSource *source = route->source;
        source->m_latestFrame.store(frame);
        // One main-thread step at a time is enough: it only notes that frames keep coming.
        if (!route->stepPending.exchange(true)) {
            QMetaObject::invokeMethod(
                source, [source, route] { source->frameDelivered(route); }, Qt::QueuedConnection);
        }
        // Under the route's lock, so no frame of an ended attempt reaches the sink after the
        // attempt was closed (the tile may already show the next stream).
        source->m_frameSink.deliver(frame);
    }
};

// One connection attempt's working state. Shared by the attempt's coroutine and the source:
// stop() ends it at once, while the coroutine, resumed later, finds its connection closed.
struct CameraSource::Attempt
{
    std::unique_ptr<LiveConnection> connection;
    std::unique_ptr<LiveVideoPipeline> pipeline;
    std::shared_ptr<FrameRoute> route;
    LiveVideoPipeline::Codec codec = LiveVideoPipeline::Codec::other;
    bool ended = false;

    // Idempotent. Nothing of the attempt reaches the source after it.
    void end()
    {
        if (ended)
            return;
        ended = true;
        if (route)
            route->close();
        if (connection) {
            connection->setOnPacket({});
            connection->close();
        }
        // Joins the decoder's worker after its current picture; the route is closed, so that
        // picture goes nowhere.
        pipeline.reset();
    }

    ~Attempt() { end(); }
};

CameraSource::CameraSource(CameraConfig config, std::shared_ptr<CredentialStore> credentialStore,
                           bool useSubStream, QObject *parent)
    : CameraSource(std::move(config), std::move(credentialStore), useSubStream, Dependencies(), parent)
{ }

CameraSource::CameraSource(CameraConfig config, std::shared_ptr<CredentialStore> credentialStore,
                           bool useSubStream, Dependencies dependencies, QObject *parent)
    : ReconnectingSource(dependencies.clock, parent)
    , m_config(std::move(config))
    , m_credentialStore(std::move(credentialStore))
    , m_dependencies(std::move(dependencies))
    , m_useSubStream(useSubStream)
{
    if (!m_dependencies.makeConnection)
        m_dependencies.makeConnection = &RTSPLiveConnection::make;
    if (!m_dependencies.makePipeline) {
        // The source outlives its pipelines; each is tagged with the stream's name, so the
        // FFmpeg log counts a camera's messages together across reconnects.
        m_dependencies.makePipeline = [this](LiveVideoPipeline::Codec codec,
                                             const QMap<QString, QString> &fmtp, FrameSink onDecodedFrame) {
            return LiveVideoPipeline::create(codec, fmtp, std::move(onDecodedFrame), this->clock(),
                                             ffmpegLogSubject(logName()));
        };
    }
    if (!m_dependencies.makeAudioPlayer)
        m_dependencies.makeAudioPlayer
            = [](const AudioFormat &format) { return LiveAudioPlayer::create(format); };
    if (!m_dependencies.openTalk)
        m_dependencies.openTalk = &openTalkChannel;
}

CameraSource::~CameraSource()
{
    cancelRun();
    endAttempt();
    if (auto player = m_audioBox.take())
        player->stop();
}

void CameraSource::setFrameSink(FrameSink sink)
{
    m_frameSink.set(std::move(sink));
}

std::optional<VideoFrame> CameraSource::latestFrame() const
{
    return m_latestFrame.load();
}

QString CameraSource::logName() const
{
    return LiveLog::sourceName(m_config.name, m_config.host, m_useSubStream);
}

bool CameraSource::isPinnedRecorder() const
{
    return std::holds_alternative<LumoraNVRChannel>(m_config.transport);
}

void CameraSource::setDisplaySize(QSize size)
{
    m_displaySize = size;
    if (m_attempt && m_attempt->pipeline)
        m_attempt->pipeline->setDisplaySize(size);
}

DecodeCounts::Snapshot CameraSource::decodeCounts() const
{
    if (m_attempt && m_attempt->pipeline)
        return m_attempt->pipeline->counts();
    return {};
}

void CameraSource::stop()
{
    cancelRun();
    endAttempt();
    updateStatus(SourceStatus::idle());
    m_latestFrame.clear();
    if (auto player = m_audioBox.take())
        player->stop();
}

void CameraSource::endAttempt()
{
    if (!m_attempt)
        return;
    // Moved out first: ending joins the decoder, and nothing may find the attempt meanwhile.
    std::shared_ptr<Attempt> attempt = std::move(m_attempt);
    attempt->end();
}

void CameraSource::setUseSubStream(bool useSubStream)
{
    if (useSubStream == m_useSubStream)
        return;
    m_useSubStream = useSubStream;
    Q_EMIT useSubStreamChanged(m_useSubStream);
    if (isRunning()) {
        stop();
        start();
    }
}

void CameraSource::setListening(bool listening)
{
    if (listening != m_listening) {
        m_listening = listening;
        Q_EMIT listeningChanged(m_listening);
    }
    updateAudioPlayer();
}

void CameraSource::updateAudioPlayer()
{
    const std::optional<AudioFormat> &format = audioFormat();
    if (!m_listening || !format) {
        if (auto player = m_audioBox.take())
            player->stop();
        return;
    }
    bool current = false;
    m_audioBox.withCurrent([&](LiveAudioPlayer &player) { current = player.format() == *format; });
    if (current)
        return;
    // A format no player can play leaves the box empty; the previous player stops either way.
    if (auto previous = m_audioBox.replace(m_dependencies.makeAudioPlayer(*format)))
        previous->stop();
}

void CameraSource::updateStatus(SourceStatus status)
{
    const bool live = status.isLive();
    setStatus(std::move(status));
    setCanTalk(live && !std::holds_alternative<NVRChannelIndex>(m_config.transport));
}

void CameraSource::frameDelivered(const std::shared_ptr<FrameRoute> &route)
{
    route->stepPending = false;
    // A frame of an attempt that ended (stopped, superseded) changes nothing.
    if (!route->open || !m_attempt || m_attempt->route != route)
        return;
    frameArrived();
}

// ---- failures ----

QString CameraSource::failureText(const std::exception_ptr &failure) const
{
    return describe(failure, isPinnedRecorder());
}

ReconnectingSource::AfterFailure CameraSource::afterFailure(const std::exception_ptr &failure,
                                                            std::chrono::seconds wait) const
{
    AfterFailure after;
    after.endsRetrying = isUnrecoverable(failure);
    after.wait = wait;
    after.connectLog = AfterFailure::ConnectLog::withWait;
    if (!after.endsRetrying)
        return after;
    // A failure that ends the retrying says so on the tile, and the log would only repeat it;
    // except a server's refusal, whose tile text does not say which address was refused: the
    // log names it once, the answer with the request it answered.
    after.connectLog = AfterFailure::ConnectLog::silent;
    try {
        std::rethrow_exception(failure);
    } catch (const RTSPError &error) {
        if (error.kind() == RTSPError::Kind::unexpectedStatus) {
            after.connectLog = AfterFailure::ConnectLog::refused;
            after.refusal = error.logText();
        }
    } catch (...) { }
    return after;
}

LiveConnection::Request CameraSource::connectionRequest(const QString &password) const
{
    LiveConnection::Request request;
    request.host = m_config.host;
    request.port = m_config.port;
    request.username = m_config.username;
    request.password = password;
    request.secure = m_config.useTLS;
    request.responseTimeout = kResponseTimeout;
    request.trustStore = m_dependencies.trustStore;
    request.clock = &clock();
    const auto pick = [this](const QString &main, const QString &sub) { return m_useSubStream ? sub : main; };
    if (const auto *direct = std::get_if<DirectRTSP>(&m_config.transport)) {
        request.path = pick(direct->mainPath, direct->subPath);
    } else if (const auto *reolink = std::get_if<ReolinkNVRChannel>(&m_config.transport)) {
        request.path = pick(reolink->mainPath, reolink->subPath);
    } else if (const auto *lumora = std::get_if<LumoraNVRChannel>(&m_config.transport)) {
        const auto [main, sub] = lumora->livePaths();
        request.path = pick(main, sub);
        request.pinnedFingerprint = lumora->fingerprint;
        // The recorder is reached over RTSPS only: the pin is its whole trust, and the password
        // is the recorder's device token, which never goes over a plain connection.
        request.secure = true;
    }
    return request;
}

QCoro::Task<> CameraSource::connectAndStream(std::shared_ptr<Cancellation> run)
{
    // Credentials, read afresh for every attempt, off the main thread. A store that cannot be
    // read (or does not answer in time) is retried; it never counts as "no password".
    const std::shared_ptr<CredentialStore> store = m_credentialStore;
    const SecretRead read = co_await unlessCancelled(run, store->readPassword(m_config.id));
    if (!read.ok())
        throw CameraSourceError::credentialsUnreadable(read.error().message);
    QString password;
    if (read.value())
        password = *read.value();
    else if (!m_config.username.isEmpty())
        throw CameraSourceError::noStoredPassword();

    // A Foscam NVR channel has its own source.
    if (std::holds_alternative<NVRChannelIndex>(m_config.transport))
        throw CameraSourceError::wrongTransport();

    auto attempt = std::make_shared<Attempt>();
    attempt->connection = m_dependencies.makeConnection(connectionRequest(password));
    m_attempt = attempt;
    LiveConnection &connection = *attempt->connection;

    co_await unlessCancelled(run, connection.connect());

    // The decoder and the packet handler are in place before PLAY, so the first pictures go to
    // the decoder as they arrive, not when this thread gets round to them.
    std::exception_ptr notReceiving;
    try {
        const LiveConnection::Setup setup = co_await unlessCancelled(run, connection.describeAndSetup());
        startDecoding(*attempt, setup);
        co_await unlessCancelled(run, connection.play());
    } catch (const RTSPError &error) {
        // The Lumora NVR answers 404 while it has no stream of the camera: that passes.
        if (!run->isCancelled() && error.kind() == RTSPError::Kind::unexpectedStatus
            && error.status() == kNotFound && isPinnedRecorder())
            notReceiving = std::make_exception_ptr(CameraSourceError::connectionEnded(kNVRNotReceiving));
        else
            throw;
    }
    if (notReceiving) {
        attempt->end();
        std::rethrow_exception(notReceiving);
    }

    // The first-frame time-out counts from here.
    restartFrameClock();

    // Supervise until the attempt fails or is cancelled.
    co_await supervise(run, attempt);
}

void CameraSource::startDecoding(Attempt &attempt, const LiveConnection::Setup &setup)
{
    // Video: the first video section gives the codec, the first video track the channel.
    const SDPSession::Media *videoMedia = setup.sdp.firstVideo();
    const LiveConnection::TrackHandle *videoTrack = nullptr;
    const LiveConnection::TrackHandle *audioTrack = nullptr;
    for (const LiveConnection::TrackHandle &track : std::as_const(setup.tracks)) {
        if (!videoTrack && track.media.type == SDPSession::Media::MediaType::video)
            videoTrack = &track;
        if (!audioTrack && track.media.type == SDPSession::Media::MediaType::audio)
            audioTrack = &track;
    }
    if (!videoMedia || !videoTrack) {
        attempt.end();
        throw CameraSourceError::noVideoTrack();
    }

    // Audio: only a playable format gets a channel; a listening source gets its player.
    std::optional<AudioFormat> format;
    if (audioTrack)
        format = AudioFormat::fromMedia(audioTrack->media);
    const std::optional<std::uint8_t> audioChannel
        = format ? std::optional(audioTrack->interleavedChannel) : std::nullopt;
    setAudioFormat(format);
    updateAudioPlayer();

    // A new stream: the tile drops what it holds of the previous one.
    beginNewStream();

    // The decode pipeline, from the session description's parameter sets when present.
    attempt.codec = pipelineCodec(videoMedia->videoCodec());
    attempt.route = std::make_shared<FrameRoute>(this);
    attempt.pipeline = m_dependencies.makePipeline(
        attempt.codec, videoMedia->fmtp,
        [route = attempt.route](const VideoFrame &frame) { FrameRoute::deliver(route, frame); });
    if (!m_displaySize.isEmpty())
        attempt.pipeline->setDisplaySize(m_displaySize);

    // Packets, on the connection's receive path (its own thread once playing; the pipeline
    // and the audio box take their own locks).
    const std::uint8_t videoChannel = videoTrack->interleavedChannel;
    AudioPlayerBox *audioBox = &m_audioBox;
    LiveVideoPipeline *pipeline = attempt.pipeline.get();
    attempt.connection->setOnPacket(
        [audioChannel, videoChannel, audioBox, pipeline](std::uint8_t channel, const QByteArray &bytes) {
            if (audioChannel && channel == *audioChannel) {
                audioBox->withCurrent([&](LiveAudioPlayer &player) {
                    if (auto packet = RTPPacket::parse(bytes))
                        player.feed(packet->payload, packet->marker, packet->timestamp);
                });
            } else if (channel == videoChannel) {
                if (auto packet = RTPPacket::parse(bytes))
                    pipeline->feed(*packet);
            }
            // RTCP and other tracks are not used.
        });
}

QCoro::Task<> CameraSource::supervise(std::shared_ptr<Cancellation> run, std::shared_ptr<Attempt> attempt)
{
    MonotonicTime lastKeepAlive = now();
    const auto keepAliveEvery = std::max<std::chrono::milliseconds>(attempt->connection->sessionTimeout() / 2,
                                                                    kMinKeepAliveInterval);
    for (;;) {
        if (!co_await clock().sleepUnlessCancelled(kTick, run))
            co_return;
        if (auto reason = attempt->connection->endReason())
            throw CameraSourceError::connectionEnded(*reason);

        if (now() - lastKeepAlive >= keepAliveEvery) {
            lastKeepAlive = now();
            std::exception_ptr failure;
            try {
                co_await unlessCancelled(run, attempt->connection->keepAlive());
            } catch (const Cancelled &) {
                throw;
            } catch (...) {
                failure = std::current_exception();
            }
            // A failed keep-alive never ends the attempt by itself.
            if (failure)
                LiveLog::info(logName() + QStringLiteral(": keep-alive failed: ")
                              + describe(failure, isPinnedRecorder()));
        }

        const Watch verdict = watch();
        if (verdict == Watch::stalled) {
            // Replaced by the error in the same step, before anything else runs.
            updateStatus(SourceStatus::stalled());
            throw CameraSourceError::stalled();
        }
        if (verdict == Watch::noFirstFrame) {
            if (attempt->codec != LiveVideoPipeline::Codec::mjpeg) {
                const DecodeCounts::Snapshot counts = attempt->pipeline->counts();
                if (counts.decodedFrames == 0 && counts.failedFrames >= 1) {
                    std::optional<QString> size;
                    if (counts.dimensions)
                        size = QString::number(counts.dimensions->width) + QStringLiteral("×")
                            + QString::number(counts.dimensions->height);
                    throw CameraSourceError::undecodable(size, counts.lastStatus);
                }
            }
            throw CameraSourceError::stalled();
        }
    }
}

// ---- talk ----

QCoro::Task<std::shared_ptr<TalkChannel>> CameraSource::openTalk()
{
    const QPointer<CameraSource> self(this);
    const std::shared_ptr<CredentialStore> store = m_credentialStore;
    const SecretRead read = co_await store->readPassword(m_config.id);
    if (!self)
        throw TalkError::notConnected();
    if (!read.ok())
        throw CameraSourceError::credentialsUnreadable(read.error().message);
    if (!read.value())
        throw TalkError::notConnected();
    std::optional<TalkRoute> route = TalkRoute::forCamera(m_config, *read.value());
    if (!route)
        throw TalkError::notConnected();
    // The opener outlives this call even if the source does not.
    TalkOpener opener = m_dependencies.openTalk;
    co_return co_await opener(std::move(*route));
}

QString CameraSource::describe(const std::exception_ptr &failure, bool pinnedRecorder)
{
    try {
        std::rethrow_exception(failure);
    } catch (const CertificateMismatchError &error) {
        // The recorder's certificate is the recorder's business, not one camera's.
        return pinnedRecorder ? kRecorderCertificateChanged : error.userText();
    } catch (const Error &error) {
        return error.userText();
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("unknown failure");
    }
}

bool CameraSource::isUnrecoverable(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const Error &error) {
        return !error.isRetryable();
    } catch (...) {
        return false;
    }
}

} // namespace daze

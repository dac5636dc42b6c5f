/*
 * Carries a talk from start to end. start() moves idle to starting and launches run(), which
 * checks and authorizes the microphone, opens the source's talk channel, registers a bounded chunk
 * stream with the shared sink, starts the detached send loop and then opens or reuses the capture,
 * whose chunks reach the stream through the sink. sendLoop drains the stream until it is finished
 * or sends stall, then ends the channel, finishes the recording and emits talkEnded. Stops and
 * give-ups that arrive while starting are parked and replayed once talking. Talk numbers from the
 * sink keep late callbacks and give-ups of an earlier talk away from a newer one.
 */
#include "App/TalkController.h"

#include "App/TalkChunks.h"
#include "Base/Clock.h"
#include "Base/Error.h"
#include "Base/TalkLog.h"
#include "Media/Audio/MicrophoneCapture.h"
#include "Media/Audio/NoiseGate.h"
#include "Media/Audio/TalkRecording.h"
#include "Model/TalkChannel.h"
#include "Model/TalkError.h"
#include "Storage/SettingsFileStore.h"
#include "Streaming/VideoCameraSource.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace daze {

namespace {
// The sentence of a failure: a layer's own text, never a URL or a secret.
QString describe(const std::exception_ptr &failure)
{
    // Rethrowing dispatches on the failure's dynamic type: an Error gives its user text, another
    // std::exception its what() text, anything else a fixed sentence.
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

// How a log line names a failure: the sentence and the exchange it happened in.
QString logText(const std::exception_ptr &failure)
{
    // Only an Error has a separate log text; every other failure logs the same sentence describe()
    // gives.
    try {
        std::rethrow_exception(failure);
    } catch (const Error &error) {
        return error.logText();
    } catch (...) {
        return describe(failure);
    }
}

// How many chunks make kMaxQueuedAudio at the channel's rate and size (at least one).
std::size_t queueCapacity(double rate, int chunk)
{
    // For example, rate 8000 with 320-sample chunks gives floor(8000 * 1 / 320) = 25 chunks; with
    // 16000-sample chunks the result is floor(0.5) = 0, raised to 1.
    const double chunks = std::floor(rate * double(TalkController::kMaxQueuedAudio.count()) / chunk);
    return chunks >= 1 ? std::size_t(chunks) : 1;
}

// A microphone that does not finish its flush or stop in time (an audio system that hangs)
// must not keep the talk's channel open: the stream ends from here, without the last piece.
QCoro::Task<> endStreamLater(std::shared_ptr<TalkChunkSink> sink, int number, Clock &clock)
{
    // take() returns the stream only if the flush or stop callback has not taken it yet and no
    // newer talk has registered, so a stream is finished from one place.
    co_await clock.sleep(TalkController::kCaptureStopLimit);
    if (const std::shared_ptr<TalkChunkStream> stream = sink->take(number)) {
        TalkLog::info(
            QStringLiteral("microphone did not finish in time; the talk ends without its last piece"));
        stream->finish();
    }
}
} // namespace

TalkController::TalkController(QObject *parent)
    : TalkController(MicrophoneCapture::access(), nullptr, parent)
{ }

TalkController::TalkController(MicrophoneAccess microphones, std::shared_ptr<KeyValueStore> settings,
                               QObject *parent)
    : TalkController(std::move(microphones), std::move(settings), Clock::system(), parent)
{ }

TalkController::TalkController(MicrophoneAccess microphones, std::shared_ptr<KeyValueStore> settings,
                               Clock &clock, QObject *parent)
    : QObject(parent)
    , m_microphones(std::move(microphones))
    , m_settings(std::move(settings))
    , m_clock(clock)
    , m_sink(std::make_shared<TalkChunkSink>())
{ }

TalkController::~TalkController()
{
    // A talk still running ends through its finished stream; a kept capture closes.
    if (const std::shared_ptr<TalkChunkStream> stream = m_sink->take(m_talkNumber))
        stream->finish();
    // The capture gets no completion callback here, since the stream was already finished above.
    if (m_capture)
        m_capture->stop();
}

bool TalkController::isTalking(const QUuid &cameraID) const
{
    // A talk that is still starting also counts.
    return m_state != State::idle && m_cameraID == cameraID;
}

void TalkController::start(VideoCameraSource *source, const QUuid &cameraID)
{
    if (m_state != State::idle)
        return;
    setState(State::starting);
    setCameraID(cameraID);
    setError(std::nullopt);
    // Clears requests left by an earlier start so that run() does not replay them.
    m_stopRequested = false;
    m_failedWhileStarting.reset();
    // The task is not awaited: start() returns once run() first suspends, and each resumption
    // after that checks `self`.
    run(QPointer<VideoCameraSource>(source));
}

QCoro::Task<> TalkController::run(QPointer<VideoCameraSource> source)
{
    const QPointer<TalkController> self(this);
    std::exception_ptr failure;
    try {
        // A MicrophoneAccess without a hasMicrophone callable counts as having no microphone.
        if (!m_microphones.hasMicrophone || !m_microphones.hasMicrophone())
            throw TalkError::noMicrophone();
        const bool allowed = co_await m_microphones.authorize();
        if (!self)
            co_return;
        if (!allowed)
            throw TalkError::microphoneDenied();
        if (!source)
            throw TalkError::notConnected();
        std::shared_ptr<TalkChannel> channel = co_await source->openTalk();
        if (!channel)
            throw TalkError::notConnected();
        const double rate = channel->sampleRate();
        const int chunk = channel->chunkSamples();
        // The controller was destroyed while the channel opened. An already finished stream makes
        // the send loop end the channel at once; the system clock replaces m_clock, and a null
        // owner means no talkFailed or talkEnded.
        if (!self) {
            // Nobody is left to talk: the channel still gets its end.
            const std::shared_ptr<TalkChunkStream> none = TalkChunkStream::make(1);
            none->finish();
            sendLoop(Talk { none, nullptr, channel, 0 }, Clock::system(), nullptr);
            co_return;
        }

        const std::shared_ptr<TalkChunkStream> stream = TalkChunkStream::make(queueCapacity(rate, chunk));
        // A store is only created on the first talk that needs one, when the constructor was given
        // none.
        if (!m_settings)
            m_settings = std::make_shared<SettingsFileStore>(QLatin1String(SettingsFileStore::kIdentifier));
        std::shared_ptr<TalkRecording> recording = TalkRecording::make(rate, *m_settings);
        // set() finishes any stream still registered and returns the number that later callbacks
        // and give-ups are checked against.
        m_talkNumber = m_sink->set(stream);
        // The send loop starts before the microphone opens, so it is already waiting on the
        // stream. Every path after this leads to a finished stream, which in turn ends the
        // channel.
        sendLoop(Talk { stream, std::move(recording), channel, m_talkNumber }, m_clock, self);

        std::exception_ptr microphoneFailure;
        try {
            // A microphone failure is caught separately so that the registered stream is finished
            // before the failure is rethrown; otherwise the send loop would wait forever and the
            // channel would never end.
            co_await openMicrophone(rate, chunk);
        } catch (...) {
            microphoneFailure = std::current_exception();
        }
        if (!self)
            co_return;
        if (microphoneFailure) {
            if (const std::shared_ptr<TalkChunkStream> taken = m_sink->take(m_talkNumber))
                taken->finish();
            std::rethrow_exception(microphoneFailure);
        }
        setState(State::talking);
        // A give-up that came while starting wins over a stop request.
        if (m_failedWhileStarting)
            talkFailed(m_talkNumber, *std::exchange(m_failedWhileStarting, std::nullopt));
        else if (m_stopRequested)
            stop(m_keepRequested);
    } catch (...) {
        failure = std::current_exception();
    }
    // The camera stays set after a failed start, so its tile can show the error.
    if (!failure || !self)
        co_return;
    TalkLog::info(QStringLiteral("talk start failed: ") + logText(failure));
    setError(describe(failure));
    setState(State::idle);
}

QCoro::Task<> TalkController::openMicrophone(double rate, int chunk)
{
    const Format format { rate, chunk };
    // A kept capture of the same rate and chunk is reused, but samples it captured before this
    // talk are thrown away.
    if (m_capture && m_captureFormat == format) {
        m_capture->discardPending();
        co_return;
    }
    if (m_capture) {
        // Its stop still delivers its remainder into whatever stream is registered now.
        m_capture->stop();
        m_capture.reset();
        m_captureFormat.reset();
    }
    const std::shared_ptr<TalkChunkSink> sink = m_sink;
    // The handler captures the sink, not `this`, so deliver() stays valid after the controller is
    // gone and feeds whichever stream is registered at that moment.
    std::unique_ptr<MicrophoneCapturing> capture = m_microphones.make
        ? m_microphones.make(rate, chunk,
                             [sink](std::vector<std::int16_t> samples) { sink->deliver(std::move(samples)); })
        : nullptr;
    if (!capture)
        throw TalkError::noMicrophone();
    const QPointer<TalkController> self(this);
    co_await capture->start();
    // Nobody would hold the new capture, so it stops here.
    if (!self) {
        capture->stop();
        co_return;
    }
    m_capture = std::move(capture);
    m_captureFormat = format;
}

QCoro::Task<> TalkController::sendLoop(Talk talk, Clock &clock, QPointer<TalkController> owner)
{
    NoiseGate gate;
    int failures = 0;
    // The value is held as 64-bit because the absolute value of -32768 does not fit in int16.
    std::int64_t loudest = 0;
    // The stall window starts when the loop starts, so a channel that never accepts a send gives
    // up after kStallLimit.
    MonotonicTime lastSent = clock.now();
    std::exception_ptr givenUp;
    for (;;) {
        std::optional<std::vector<std::int16_t>> chunk = co_await talk.stream->next();
        if (!chunk)
            break;
        for (const std::int16_t sample : *chunk)
            loudest = std::max<std::int64_t>(loudest, std::abs(std::int64_t(sample)));
        std::vector<std::int16_t> gated = gate.process(*chunk);
        // The recording gets each gated chunk even if its send then fails.
        if (talk.recording)
            talk.recording->append(gated);
        std::exception_ptr failure;
        try {
            co_await talk.channel->send(std::move(gated));
        } catch (...) {
            failure = std::current_exception();
        }
        // A successful send moves the stall window, but the failure count keeps growing over the
        // whole talk.
        if (!failure) {
            lastSent = clock.now();
            continue;
        }
        // Only the first failure is logged; the count appears in the final line.
        if (failures == 0)
            TalkLog::info(QStringLiteral("sending talk failed: ") + logText(failure));
        ++failures;
        // A peer that hung up or stopped reading: talking on would only queue audio nobody hears.
        // One that stopped reading has had its stall limit already, counted from the first write
        // it held back, which may be well before the last send that went into a buffer.
        if (talk.channel->stalled() || clock.now() - lastSent >= TalkChannel::kStallLimit) {
            givenUp = failure;
            break;
        }
    }
    // `givenUp` is set only by the stall break. A finished stream ends the loop without an error.
    if (givenUp) {
        TalkLog::info(QStringLiteral("talk ended: nothing could be sent for %1 s, %2 sends failed: ")
                          .arg(TalkChannel::kStallLimit.count())
                          .arg(failures)
                      + logText(givenUp));
        if (owner)
            owner->talkFailed(talk.number, describe(givenUp));
    }
    if (const std::size_t dropped = talk.stream->dropped())
        TalkLog::info(
            QStringLiteral("%1 chunks were dropped for being more than a second late").arg(dropped));
    TalkLog::info(QStringLiteral("microphone's loudest sample ") + QString::number(loudest));
    try {
        // Each send loop reaches this call once, so every channel is ended exactly once.
        co_await talk.channel->end();
    } catch (...) {
        // end() never fails by contract; a channel that breaks it still ends the talk here.
    }
    if (talk.recording) {
        QCoro::Task<> finishing = talk.recording->finish();
        co_await std::move(finishing);
    }
    // Emitted only after the channel has ended and the recording has finished; an orphan loop has
    // a null owner.
    if (owner)
        Q_EMIT owner->talkEnded();
}

void TalkController::stop(bool keepMicrophone)
{
    // idle closes a kept microphone unless asked to keep it; starting parks the request for run();
    // talking ends the talk below.
    switch (m_state) {
    case State::idle:
        if (!keepMicrophone)
            closeMicrophone();
        return;
    case State::starting:
        m_stopRequested = true;
        m_keepRequested = keepMicrophone;
        return;
    case State::talking:
        break;
    }
    // A stop clears the camera, whereas talkFailed keeps it.
    setState(State::idle);
    setCameraID(std::nullopt);
    endStream(keepMicrophone);
}

void TalkController::talkFailed(int number, const QString &error)
{
    // A give-up from an earlier talk carries an old number and is dropped, as is one that arrives
    // after the talk already went idle.
    if (number != m_talkNumber || m_state == State::idle)
        return;
    if (m_state == State::starting) {
        // The talk cannot end while run() is still starting it; run() replays this error once the
        // state is talking.
        m_failedWhileStarting = error;
        return;
    }
    // The camera stays, so its tile shows why the talk ended.
    setError(error);
    setState(State::idle);
    endStream(false);
}

void TalkController::endStream(bool keepMicrophone)
{
    // The callbacks copy the number and the sink, so they can outlive the controller and only ever
    // reach this talk's stream.
    const int number = m_talkNumber;
    const std::shared_ptr<TalkChunkSink> sink = m_sink;
    if (m_capture && keepMicrophone) {
        // A flush keeps the capture open. Its remaining samples go into the stream before the
        // stream is finished.
        m_capture->flush([sink, number](std::optional<std::vector<std::int16_t>> rest) {
            if (const std::shared_ptr<TalkChunkStream> stream = sink->take(number)) {
                if (rest)
                    stream->push(std::move(*rest));
                stream->finish();
            }
        });
    } else if (m_capture) {
        // m_capture is cleared at once, so the next talk opens a new capture instead of reusing
        // this one.
        std::unique_ptr<MicrophoneCapturing> capture = std::move(m_capture);
        m_captureFormat.reset();
        capture->stop([sink, number] {
            if (const std::shared_ptr<TalkChunkStream> stream = sink->take(number))
                stream->finish();
        });
    } else {
        // With no capture there is nothing to wait for, so no fallback timer is started.
        if (const std::shared_ptr<TalkChunkStream> stream = sink->take(number))
            stream->finish();
        return;
    }
    // This timer runs even when the callback comes in time; its take() then returns nothing.
    endStreamLater(sink, number, m_clock);
}

void TalkController::closeMicrophone()
{
    // A microphone in use by a starting or running talk stays open.
    if (m_state != State::idle)
        return;
    if (m_capture)
        m_capture->stop();
    m_capture.reset();
    m_captureFormat.reset();
}

void TalkController::setState(State state)
{
    if (state == m_state)
        return;
    m_state = state;
    Q_EMIT stateChanged(m_state);
}

void TalkController::setCameraID(std::optional<QUuid> cameraID)
{
    if (cameraID == m_cameraID)
        return;
    m_cameraID = cameraID;
    Q_EMIT cameraIDChanged();
}

void TalkController::setError(std::optional<QString> error)
{
    if (error == m_error)
        return;
    m_error = std::move(error);
    Q_EMIT errorChanged();
}

} // namespace daze

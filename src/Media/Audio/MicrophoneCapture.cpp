/*
 * Captures the chosen input device on a dedicated Qt thread and cuts it into fixed-size 16-bit
 * mono chunks. MicrophoneCapture, driven from the main thread, posts every operation to its
 * Worker, which lives on that thread. start enters the AudioSession, runs engineStart there and
 * awaits the outcome through a QPromise; flush, discardPending and stop run queued in call order.
 * engineStart builds a libswresample context from the tapped format to mono S16 at the target
 * rate, opens the source and connects readyRead to read, which converts and passes samples to
 * collect for chunking. Device changes and source errors call restart, and the destructor queues
 * the final stop and waits at most kStopWait.
 */
#include "Media/Audio/MicrophoneCapture.h"

#include "Base/Log.h"
#include "Base/TalkLog.h"
#include "Media/Audio/AudioSession.h"
#include "Media/Audio/PulseTeardown.h"
#include "Media/FFmpegHandles.h"
#include "Model/TalkError.h"

#include <QAudioSource>
#include <QDeadlineTimer>
#include <QFuture>
#include <QMediaDevices>
#include <QPromise>
#include <QThread>

#include <QCoroFuture>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <vector>

namespace daze {

namespace {
// How much the source may hold before the capture reads it: short, so a chunk leaves soon
// after its last sample was spoken.
constexpr int kSourceBufferMs = 20;
// soxr's "very high quality" recipe: the best it offers.
constexpr int kSoxrPrecision = 28;

// Only the four Qt formats that have a packed FFmpeg equivalent map across. Any other format
// becomes AV_SAMPLE_FMT_NONE, which engineStart treats as no microphone.
AVSampleFormat avFormat(QAudioFormat::SampleFormat format)
{
    switch (format) {
    case QAudioFormat::UInt8:
        return AV_SAMPLE_FMT_U8;
    case QAudioFormat::Int16:
        return AV_SAMPLE_FMT_S16;
    case QAudioFormat::Int32:
        return AV_SAMPLE_FMT_S32;
    case QAudioFormat::Float:
        return AV_SAMPLE_FMT_FLT;
    default:
        return AV_SAMPLE_FMT_NONE;
    }
}

// A free function, so that its address can serve as the default DeviceChooser.
QAudioDevice defaultInput()
{
    return QMediaDevices::defaultAudioInput();
}

// Turns a caught exception into log text: the app's Error gives its user text, a standard
// exception its what(), and anything else a fixed phrase. The pointer must hold an exception,
// since rethrowing a null exception_ptr is undefined.
QString describeFailure(const std::exception_ptr &failure)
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

// The failure thrown when the audio source will not start, flagged through Error's Retry as worth
// trying again.
class AudioStartError : public Error
{
public:
    explicit AudioStartError(const QString &text)
        : Error(text, Retry::worthRetrying)
    { }
};

// The platform's audio source.
class PlatformInput final : public AudioInput
{
public:
    PlatformInput(const QAudioDevice &device, const QAudioFormat &format, int bufferMs)
        : m_source(device, format)
    {
        // bytesForDuration takes microseconds, hence the × 1000. For example, 48000 Hz with 2
        // float channels over 20 ms gives 960 frames × 8 bytes = 7680 bytes.
        m_source.setBufferSize(format.bytesForDuration(qint64(bufferMs) * 1000));
        QObject::connect(&m_source, &QAudioSource::stateChanged, this, [this](QAudio::State state) {
            // Only a stop caused by an error reports failure.
            if (state == QAudio::StoppedState && m_source.error() != QAudio::NoError)
                Q_EMIT failed();
        });
    }
    QIODevice *start() override { return m_source.start(); }
    void stop() override
    {
        // Disconnects first, so the StoppedState from this deliberate stop never emits failed and
        // triggers a restart.
        QObject::disconnect(&m_source, nullptr, this, nullptr);
        m_source.stop();
    }
    QAudio::Error error() const override { return m_source.error(); }

private:
    QAudioSource m_source;
};

std::unique_ptr<AudioInput> openPlatformInput(const QAudioDevice &device, const QAudioFormat &format,
                                              int bufferMs)
{
    warnIfPulseTeardownUnguarded();
    // The default AudioInputOpener: each call makes a new QAudioSource for the given device,
    // format and buffer length.
    return std::make_unique<PlatformInput>(device, format, bufferMs);
}

// A failed start in words: the user cannot act on Qt's error number.
QString audioStartText(QAudio::Error error)
{
    switch (error) {
    case QAudio::OpenError:
        return QStringLiteral("The microphone could not be opened: it is busy, no longer connected, or "
                              "refused the sound format.");
    case QAudio::IOError:
        return QStringLiteral("The microphone could not be opened: it delivered no sound.");
    case QAudio::FatalError:
        return QStringLiteral("The microphone could not be opened: the audio server failed.");
    default:
        return QStringLiteral("The microphone could not be opened.");
    }
}
} // namespace

// Everything here runs on the capture's thread.
class MicrophoneCapture::Worker : public QObject
{
public:
    // Built on the main thread and then moved to the capture's thread.
    Worker(int rate, int chunk, ChunkHandler onChunk, DeviceChooser chooser, AudioInputOpener opener)
        : m_rate(rate)
        , m_chunk(chunk)
        , m_onChunk(std::move(onChunk))
        , m_chooser(std::move(chooser))
        , m_opener(std::move(opener))
    { }

    ~Worker() override { closeSource(); }

    void engineStart()
    {
        // Throws on any failure. m_resampler and m_tap are replaced only once the resampler has
        // fully initialised; a source that will not start is closed again before the throw.
        const QAudioDevice device = m_chooser();
        if (device.isNull())
            throw TalkError::noMicrophone();
        const QAudioFormat input = device.preferredFormat();
        // Asks for float samples at the device's own rate and channel count, and falls back to the
        // device's preferred format when float is unsupported. Only a float tap feeds the
        // first-second peak log in read.
        QAudioFormat tap = input;
        tap.setSampleFormat(QAudioFormat::Float);
        if (!device.isFormatSupported(tap))
            tap = input;
        const AVSampleFormat inFormat = avFormat(tap.sampleFormat());
        if (input.sampleRate() <= 0 || input.channelCount() <= 0 || tap.sampleRate() <= 0
            || tap.channelCount() <= 0 || inFormat == AV_SAMPLE_FMT_NONE)
            throw TalkError::noMicrophone();
        SwrContext *resampler = nullptr;
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        AVChannelLayout in {};
        // A default layout for the channel count, e.g. 2 gives stereo. It is released on both
        // paths before the check, so it is never left allocated.
        av_channel_layout_default(&in, tap.channelCount());
        const bool made = swr_alloc_set_opts2(&resampler, &mono, AV_SAMPLE_FMT_S16, m_rate, &in, inFormat,
                                              tap.sampleRate(), 0, nullptr)
                >= 0
            && resampler;
        av_channel_layout_uninit(&in);
        if (!made)
            throw TalkError::noMicrophone();
        // From here the handle owns the resampler, so any throw below frees it.
        ffmpeg::ResamplerHandle handle(resampler);
        av_opt_set_int(resampler, "resampler", SWR_ENGINE_SOXR, 0);
        av_opt_set_double(resampler, "precision", kSoxrPrecision, 0);
        // The first channel as it is: no downmix gain.
        std::vector<double> matrix(std::size_t(tap.channelCount()), 0.0);
        matrix[0] = 1.0;
        if (swr_set_matrix(resampler, matrix.data(), tap.channelCount()) < 0 || swr_init(resampler) < 0)
            throw TalkError::noMicrophone();
        m_resampler = std::move(handle);
        m_tap = tap;
        TalkLog::info(QStringLiteral("microphone: ") + describe(input)
                      + QStringLiteral(" in, voice processing false") + QStringLiteral(", tapped as ")
                      + describe(tap));

        // Recorded before opening, so inputsChanged compares against the device actually being
        // read.
        m_deviceID = device.id();
        m_source = m_opener(device, tap, kSourceBufferMs);
        // A source that stops with an error reruns engineStart through restart.
        QObject::connect(m_source.get(), &AudioInput::failed, this, &Worker::restart);
        m_io = m_source->start();
        // A null device or an error after start both count as failure. The error is read before
        // closeSource destroys the source.
        if (!m_io || m_source->error() != QAudio::NoError) {
            const QAudio::Error error = m_source->error();
            closeSource();
            throw AudioStartError(audioStartText(error));
        }
        QObject::connect(m_io, &QIODevice::readyRead, this, &Worker::read);
        // Made once per worker and parented to it, so it survives restarts; stopWork deletes it.
        if (!m_devices) {
            m_devices = new QMediaDevices(this);
            QObject::connect(m_devices, &QMediaDevices::audioInputsChanged, this, &Worker::inputsChanged);
        }
    }

    // Another device coming or going is no reason to break a talk: only a change of the device
    // the chooser picks, the loss of the one in use, or a capture that is not running is.
    void inputsChanged()
    {
        const QAudioDevice chosen = m_chooser();
        // No open source means the last restart failed, so any change of inputs gets another try.
        if (!m_source || chosen.isNull() || chosen.id() != m_deviceID)
            restart();
    }

    void restart()
    {
        // Acts only while the capture holds the session, i.e. between start and stop. m_restarting
        // keeps a signal delivered during the restart from starting another one.
        if (!m_holdsSession || m_restarting)
            return;
        m_restarting = true;
        TalkLog::info(QStringLiteral("microphone: audio device changed; capture restarts"));
        closeSource();
        // Resets the first-second peak log so that it describes the new device.
        m_rawPeak = 0;
        m_rawFrames = 0;
        // A failure is only logged. The session stays held and m_source stays null, so the next
        // inputsChanged tries again.
        try {
            engineStart();
        } catch (...) {
            TalkLog::info(QStringLiteral("microphone restart failed: ")
                          + describeFailure(std::current_exception()));
        }
        m_restarting = false;
    }

    void closeSource()
    {
        // Disconnects before stopping, so nothing the stop emits reaches read or restart. Dropping
        // the resampler also makes any late read return early.
        if (m_source) {
            QObject::disconnect(m_source.get(), nullptr, this, nullptr);
            if (m_io)
                QObject::disconnect(m_io, nullptr, this, nullptr);
            m_source->stop();
            m_source.reset();
        }
        m_io = nullptr;
        m_resampler.reset();
    }

    void read()
    {
        if (!m_io || !m_resampler)
            return;
        const QByteArray bytes = m_io->readAll();
        const int frameBytes = m_tap.bytesPerFrame();
        if (frameBytes <= 0)
            return;
        // The count is floored, so trailing bytes of a partial frame are consumed but not
        // converted; 7681 bytes of 8-byte frames give 960 frames.
        const int frames = int(bytes.size() / frameBytes);
        if (frames == 0)
            return;
        // m_rawFrames is set to -1 once the log is written. Only channel 0 of each interleaved
        // frame is checked; at 48000 Hz the log comes after at least 48000 frames.
        if (m_rawFrames >= 0 && m_tap.sampleFormat() == QAudioFormat::Float) {
            const auto *samples = reinterpret_cast<const float *>(bytes.constData());
            const int channels = m_tap.channelCount();
            for (int i = 0; i < frames; ++i)
                m_rawPeak = std::max(m_rawPeak, std::fabs(samples[i * channels]));
            m_rawFrames += frames;
            if (m_rawFrames >= m_tap.sampleRate()) {
                TalkLog::info(QStringLiteral("microphone's first second: loudest raw sample ")
                              + QString::number(double(m_rawPeak)));
                m_rawFrames = -1;
            }
        }
        // Room for the rate-scaled count plus a margin of 16, or for swr_get_out_samples when that
        // is larger, since it also counts samples the resampler holds back. For example, 960
        // frames from 48000 Hz to 16000 Hz give 320 + 16 = 336.
        const int capacity = std::max(int(double(m_rate) * frames / m_tap.sampleRate()) + 16,
                                      swr_get_out_samples(m_resampler.get(), frames));
        std::vector<std::int16_t> out(std::size_t(std::max(capacity, 0)));
        auto *outData = reinterpret_cast<std::uint8_t *>(out.data());
        const auto *inData = reinterpret_cast<const std::uint8_t *>(bytes.constData());
        const int converted = swr_convert(m_resampler.get(), &outData, capacity, &inData, frames);
        if (converted < 0) {
            qCInfo(logAudio).noquote()
                << QStringLiteral("microphone conversion failed: error %1").arg(converted);
            return;
        }
        // swr_convert returned the number of mono samples it actually wrote.
        out.resize(std::size_t(converted));
        collect(out);
    }

    // Appends the samples, hands out every whole chunk in order, then erases the consumed prefix
    // once. With a chunk size of 320, 100 pending plus 336 new samples gives one chunk and leaves
    // 116 pending.
    void collect(const std::vector<std::int16_t> &samples)
    {
        m_pending.insert(m_pending.end(), samples.begin(), samples.end());
        std::size_t offset = 0;
        while (m_pending.size() - offset >= std::size_t(m_chunk)) {
            m_onChunk(Chunk(m_pending.begin() + std::ptrdiff_t(offset),
                            m_pending.begin() + std::ptrdiff_t(offset + std::size_t(m_chunk))));
            offset += std::size_t(m_chunk);
        }
        m_pending.erase(m_pending.begin(), m_pending.begin() + std::ptrdiff_t(offset));
    }

    std::optional<Chunk> remainder()
    {
        if (m_pending.empty())
            return std::nullopt;
        // Leaves m_pending empty, so later samples start a fresh chunk. The padding fills with
        // zeros, e.g. 116 samples become 320 with 204 zeros.
        Chunk rest = std::move(m_pending);
        m_pending.clear();
        rest.resize(std::size_t(m_chunk), 0);
        return rest;
    }

    // Drops the device watcher first so that no restart can follow, closes the source, leaves the
    // session, and only then delivers the remainder, after every earlier chunk.
    void stopWork()
    {
        if (m_devices) {
            QObject::disconnect(m_devices, nullptr, this, nullptr);
            delete m_devices;
            m_devices = nullptr;
        }
        closeSource();
        if (m_holdsSession) {
            m_holdsSession = false;
            AudioSession::microphoneClosed();
        }
        if (std::optional<Chunk> rest = remainder())
            m_onChunk(std::move(*rest));
    }

    const int m_rate;
    const int m_chunk;
    const ChunkHandler m_onChunk;
    const DeviceChooser m_chooser;
    const AudioInputOpener m_opener;
    // Public because MicrophoneCapture's lambdas use it. It is set on the main thread in start and
    // exchanged on the capture's thread.
    std::atomic<bool> m_holdsSession = false;
    // Makes stop and the destructor run stopWork only once; it is touched only on the capture's
    // thread.
    bool m_stopped = false;

private:
    std::unique_ptr<AudioInput> m_source;
    QIODevice *m_io = nullptr;
    QMediaDevices *m_devices = nullptr;
    QAudioFormat m_tap;
    QByteArray m_deviceID; // of the device the capture reads
    ffmpeg::ResamplerHandle m_resampler;
    std::vector<std::int16_t> m_pending;
    float m_rawPeak = 0;
    int m_rawFrames = 0;
    bool m_restarting = false;
};

std::unique_ptr<MicrophoneCapture> MicrophoneCapture::make(double sampleRate, int chunkSamples,
                                                           ChunkHandler onChunk, DeviceChooser chooser,
                                                           AudioInputOpener opener)
{
    // The negated comparison also rejects NaN. lround then turns, for example, 44100.4 into 44100.
    if (chunkSamples < 1 || !(sampleRate >= 1) || sampleRate > 384000 || !onChunk)
        return nullptr;
    return std::unique_ptr<MicrophoneCapture>(new MicrophoneCapture(
        int(std::lround(sampleRate)), chunkSamples, std::move(onChunk),
        chooser ? std::move(chooser) : &defaultInput, opener ? std::move(opener) : &openPlatformInput));
}

MicrophoneCapture::MicrophoneCapture(int sampleRate, int chunkSamples, ChunkHandler onChunk,
                                     DeviceChooser chooser, AudioInputOpener opener)
    : m_chooser(chooser)
{
    // Heap-allocated rather than a member, so the thread can outlive the capture when the audio
    // system hangs in its stop.
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("com.lumora.daze.talk"));
    m_worker
        = new Worker(sampleRate, chunkSamples, std::move(onChunk), std::move(chooser), std::move(opener));
    // Moved before the thread starts, so every lambda queued on the worker runs on m_thread.
    m_worker->moveToThread(m_thread);
    m_thread->start();
}

MicrophoneCapture::~MicrophoneCapture()
{
    // After every piece of work already handed over: close what is still open, then end the
    // thread from inside, so nothing queued before is lost.
    Worker *worker = m_worker;
    QThread *thread = m_thread;
    // A thread that outlives the wait below is deleted on the main thread once it has ended.
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    QMetaObject::invokeMethod(
        worker,
        [worker, thread] {
            // Skipped when an earlier stop() already ran stopWork.
            if (!worker->m_stopped) {
                worker->m_stopped = true;
                worker->stopWork();
            }
            // Stopping an audio source may run queued work re-entrantly (this very call among
            // it): the worker goes when the thread ends, never under a call still using it.
            worker->deleteLater();
            thread->quit();
        },
        Qt::QueuedConnection);
    // An audio system that hangs in its stop must not freeze the window: the thread is left
    // to end on its own, and its last work (the remainder, the completions) still runs then.
    if (thread->wait(QDeadlineTimer(kStopWait)))
        delete thread;
    else
        TalkLog::info(
            QStringLiteral("microphone: the audio system did not stop in time; it ends on its own"));
}

MicrophoneAccess MicrophoneCapture::access()
{
    MicrophoneAccess access;
    access.hasMicrophone = &MicrophoneCapture::hasDefaultInput;
    access.authorize = &MicrophoneCapture::authorize;
    // This make leaves out the chooser and the opener, so the system default input and the
    // platform source apply.
    access.make = [](double rate, int chunk, ChunkHandler onChunk) -> std::unique_ptr<MicrophoneCapturing> {
        return make(rate, chunk, std::move(onChunk));
    };
    return access;
}

QCoro::Task<bool> MicrophoneCapture::authorize()
{
    // Always grants access.
    co_return true;
}

bool MicrophoneCapture::hasDefaultInput()
{
    return !QMediaDevices::defaultAudioInput().isNull();
}

QString MicrophoneCapture::describe(const QAudioFormat &format)
{
    return QString::number(format.sampleRate()) + QStringLiteral(" Hz × ")
        + QString::number(format.channelCount());
}

QCoro::Task<> MicrophoneCapture::start()
{
    // Fails before entering the session when the chooser finds no device.
    if (m_chooser().isNull())
        throw TalkError::noMicrophone();
    co_await AudioSession::microphoneOpened();
    // Set before the work is queued, so that restart and inputsChanged act as soon as the source
    // runs.
    m_worker->m_holdsSession = true;
    // Shared, so the queued lambda keeps the promise alive. Its single result is an exception_ptr
    // that is null on success, and it is rethrown on the caller's side after the await.
    auto promise = std::make_shared<QPromise<std::exception_ptr>>();
    QFuture<std::exception_ptr> started = promise->future();
    promise->start();
    Worker *worker = m_worker;
    QMetaObject::invokeMethod(
        worker,
        [worker, promise] {
            std::exception_ptr failure;
            try {
                worker->engineStart();
            } catch (...) {
                failure = std::current_exception();
                // exchange(false) releases the session exactly once, and a later stopWork then
                // sees it already released.
                if (worker->m_holdsSession.exchange(false))
                    AudioSession::microphoneClosed();
            }
            promise->addResult(failure);
            promise->finish();
        },
        Qt::QueuedConnection);
    const std::exception_ptr failure = co_await started;
    if (failure)
        std::rethrow_exception(failure);
}

void MicrophoneCapture::flush(FlushCompletion then)
{
    Worker *worker = m_worker;
    QMetaObject::invokeMethod(
        worker,
        [worker, then = std::move(then)] {
            // An empty pending buffer hands nullopt to `then`; otherwise it gets the zero-padded
            // remainder and pending starts empty again.
            std::optional<Chunk> rest = worker->remainder();
            if (then)
                then(std::move(rest));
        },
        Qt::QueuedConnection);
}

void MicrophoneCapture::discardPending()
{
    Worker *worker = m_worker;
    QMetaObject::invokeMethod(
        worker, [worker] { worker->remainder(); }, Qt::QueuedConnection);
}

void MicrophoneCapture::stop(std::function<void()> then)
{
    Worker *worker = m_worker;
    QMetaObject::invokeMethod(
        worker,
        [worker, then = std::move(then)] {
            if (!worker->m_stopped) {
                worker->m_stopped = true;
                worker->stopWork();
            }
            // Runs even when the capture was already stopped, and always after any remainder chunk
            // stopWork delivered.
            if (then)
                then();
        },
        Qt::QueuedConnection);
}

} // namespace daze

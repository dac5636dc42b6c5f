/*
 * Turns one stream's RTP payloads into float samples and plays them through an output that lives
 * on the player's own Qt thread. Every public call (feed, stop, waitUntilIdle and the destructor)
 * posts a lambda to m_context, which was moved to m_thread, so each decode, write, start and stop
 * runs there in the order the calls were made. Decoded samples go into the SampleBuffer, whose
 * pointer the output is given. Each write tries to start the output unless it is already running
 * or a failed start is still inside its retry pause. m_holdsSession makes sure each
 * AudioSession::playerStarted is matched by exactly one playerStopped.
 */
#include "Media/Audio/LiveAudioPlayer.h"

#include "Base/Log.h"
#include "Media/Audio/AACDecoder.h"
#include "Media/Audio/AACDepacketizer.h"
#include "Media/Audio/AudioSession.h"
#include "Media/Audio/G711.h"
#include "Media/Audio/QtAudioOutput.h"
#include "Media/Audio/SampleBuffer.h"
#include "Protocols/RTP/RTPPacket.h"

#include <QMediaDevices>
#include <QObject>

#include <cmath>

namespace daze {

namespace {

// Maps a signed 16-bit sample onto [-1, 1): -32768 gives -1.0, and 32767 gives just under 1.0.
constexpr float kSampleScale = 1.0f / 32768.0f;

bool usableRate(double rate)
{
    // NaN and infinity fail isfinite before the range test, so they never reach the comparisons;
    // 8000 and 96000 pass, 7999 fails.
    return std::isfinite(rate) && rate >= LiveAudioPlayer::kMinSampleRate
        && rate <= LiveAudioPlayer::kMaxSampleRate;
}

} // namespace

std::shared_ptr<LiveAudioPlayer> LiveAudioPlayer::create(const AudioFormat &format)
{
    return create(format, Options {});
}

std::shared_ptr<LiveAudioPlayer> LiveAudioPlayer::create(const AudioFormat &format, Options options)
{
    // G.711 and PCM rates come from the peer's rtpmap or frame headers; outside telephony to
    // studio rates they make no sensible buffer (a rate of 1 Hz would start at 0 samples).
    if (format.codec() != AudioFormat::Codec::aac && !usableRate(format.sampleRate()))
        return nullptr;
    // Only the default Qt output needs the backend primed; a player given its own factory skips
    // this. The static initialiser runs once per process, on the thread of the first player made
    // without a factory.
    if (!options.outputFactory) {
        // Bring the multimedia backend up on the creating thread (normally the main thread)
        // rather than on the first player's thread, which ends with that player.
        static const bool primed = [] {
            QMediaDevices::audioOutputs();
            return true;
        }();
        Q_UNUSED(primed);
    }

    // Plain new rather than make_shared, because the constructor is private.
    std::shared_ptr<LiveAudioPlayer> player(new LiveAudioPlayer(format, std::move(options)));
    // When the decoder refuses the configuration, the player returned here is destroyed before its
    // thread ever ran, so the destructor's isRunning check skips the queued teardown.
    if (const AACConfig *config = format.aacConfig()) {
        player->m_aacDecoder = AACDecoder::create(*config, format.sampleRate());
        if (!player->m_aacDecoder)
            return nullptr;
        player->m_depacketizer = std::make_unique<AACDepacketizer>(*config);
    }
    // The thread starts last, so only a fully built player runs queued work; m_context already
    // belongs to this thread.
    player->m_thread.start();
    return player;
}

// m_clock binds a reference, so a clock passed in Options must outlive the player. For AAC the
// buffer sizes use a rate that usableRate never checked.
LiveAudioPlayer::LiveAudioPlayer(const AudioFormat &format, Options options)
    : m_format(format)
    , m_clock(options.clock ? *options.clock : Clock::system())
    , m_outputFactory(options.outputFactory ? std::move(options.outputFactory) : QtAudioOutput::factory())
    , m_samples(std::make_unique<SampleBuffer>(SampleBuffer::startAtForRate(format.sampleRate()),
                                               SampleBuffer::keepAtMostForRate(format.sampleRate())))
{
    m_thread.setObjectName(QStringLiteral("com.lumora.daze.audio"));
    m_context = new QObject;
    // m_context has no parent and is moved before the thread runs; any lambda invoked on it with a
    // queued connection runs on m_thread.
    m_context->moveToThread(&m_thread);
}

LiveAudioPlayer::~LiveAudioPlayer()
{
    // A blocking queued call into its own thread would never return.
    Q_ASSERT(QThread::currentThread() != &m_thread);
    if (m_thread.isRunning()) {
        // Queued after everything already fed, so that work finishes first.
        QMetaObject::invokeMethod(
            m_context, [this] { teardownOnQueue(); }, Qt::BlockingQueuedConnection);
        // quit ends the event loop once the teardown has run; wait joins the thread, so no queued
        // lambda can still touch `this` once destruction goes on.
        m_thread.quit();
        m_thread.wait();
    }
    // Deleted here, on the destroying thread, only after m_thread has stopped running.
    delete m_context;
}

void LiveAudioPlayer::feed(QByteArray payload, bool marker, std::uint32_t timestamp)
{
    // The lambda captures the payload by move and `this` as a raw pointer; it stays valid only
    // because the destructor drains the queue before members go away.
    QMetaObject::invokeMethod(
        m_context,
        [this, payload = std::move(payload), marker, timestamp] { feedOnQueue(payload, marker, timestamp); },
        Qt::QueuedConnection);
}

void LiveAudioPlayer::feed(const RTPPacket &packet)
{
    feed(packet.payload, packet.marker, packet.timestamp);
}

void LiveAudioPlayer::stop()
{
    QMetaObject::invokeMethod(
        m_context, [this] { stopOnQueue(); }, Qt::QueuedConnection);
}

void LiveAudioPlayer::waitUntilIdle()
{
    Q_ASSERT(QThread::currentThread() != &m_thread);
    QMetaObject::invokeMethod(
        m_context, [] {}, Qt::BlockingQueuedConnection);
}

void LiveAudioPlayer::feedOnQueue(const QByteArray &payload, bool marker, std::uint32_t timestamp)
{
    // Bytes are read as unsigned so that they index the 256-entry G.711 tables and shift without
    // sign extension.
    const auto *bytes = reinterpret_cast<const unsigned char *>(payload.constData());
    switch (m_format.codec()) {
    case AudioFormat::Codec::muLaw:
    case AudioFormat::Codec::aLaw: {
        if (payload.isEmpty())
            return;
        const auto &table = m_format.codec() == AudioFormat::Codec::muLaw ? G711::muLaw() : G711::aLaw();
        // m_scratch is reused across packets. G.711 carries one byte per sample, so a 160-byte
        // payload gives 160 samples.
        m_scratch.resize(size_t(payload.size()));
        for (qsizetype i = 0; i < payload.size(); ++i)
            m_scratch[size_t(i)] = float(table[bytes[i]]) * kSampleScale;
        write(m_scratch);
        return;
    }
    case AudioFormat::Codec::pcm16: {
        const qsizetype count = payload.size() / 2; // an odd last byte is no sample
        if (count == 0)
            return;
        m_scratch.resize(size_t(count));
        for (qsizetype i = 0; i < count; ++i) {
            // Little-endian: the bytes 0x34 then 0x12 give 0x1234 = 4660, which is written as
            // 4660/32768 ≈ 0.142.
            const auto sample
                = std::int16_t(std::uint16_t(bytes[2 * i]) | (std::uint16_t(bytes[2 * i + 1]) << 8));
            m_scratch[size_t(i)] = float(sample) * kSampleScale;
        }
        write(m_scratch);
        return;
    }
    case AudioFormat::Codec::aac:
        // One payload may yield zero or more complete access units, because fragments are held
        // until they are joined. A unit that decodes to nothing writes nothing.
        for (const QByteArray &unit : m_depacketizer->feed(payload, marker, timestamp)) {
            const auto decoded = m_aacDecoder->decode(unit);
            if (!decoded.empty())
                write(decoded);
        }
        return;
    }
}

void LiveAudioPlayer::write(std::span<const float> samples)
{
    // Samples are buffered before the start attempt, so a freshly started output finds them
    // already there.
    m_samples->write(samples);
    startIfNeeded();
}

void LiveAudioPlayer::startIfNeeded()
{
    // m_nextStartAttempt begins at min, so the first write tries at once. After a failure at t =
    // 10 s, writes before 11 s only buffer.
    if ((m_output && m_output->isRunning()) || m_clock.now() < m_nextStartAttempt)
        return;
    restart();
}

// Also reached from deviceChanged, which bypasses the retry pause. The factory is asked only while
// m_output is null; once made, the same output object is started again on every restart.
void LiveAudioPlayer::restart()
{
    if (m_output && m_output->isRunning())
        return;
    // The session is counted at the first attempt, even if that start fails, and stays counted
    // until stopOnQueue or teardownOnQueue.
    if (!m_holdsSession) {
        m_holdsSession = true;
        AudioSession::playerStarted();
    }
    if (!m_output) {
        AudioOutputRequest request;
        request.sampleRate = m_format.sampleRate();
        request.samples = m_samples.get();
        request.deviceChanged = [this] { deviceChanged(); };
        m_output = m_outputFactory(request);
    }
    // A factory that returned null counts as a failed start; m_output stays null, so the next
    // attempt asks the factory again.
    const auto failure
        = m_output ? m_output->start() : std::optional<QString>(QStringLiteral("no audio output"));
    if (failure) {
        // Samples keep gathering meanwhile; arriving audio tries again after the pause.
        qCInfo(logAudio).noquote() << QStringLiteral("audio engine failed to start: %1").arg(*failure);
        m_nextStartAttempt = m_clock.now() + kStartRetry;
    }
}

// Stops and starts the same output object, without waiting for new samples or the retry pause.
void LiveAudioPlayer::deviceChanged()
{
    qCInfo(logAudio).noquote() << QStringLiteral("audio device changed; playback restarts");
    if (m_output)
        m_output->stop();
    restart();
}

// m_output is kept, so a later feed's write finds it not running and starts it again on an emptied
// buffer.
void LiveAudioPlayer::stopOnQueue()
{
    if (m_output)
        m_output->stop();
    m_samples->clear();
    if (m_holdsSession) {
        m_holdsSession = false;
        AudioSession::playerStopped();
    }
}

void LiveAudioPlayer::teardownOnQueue()
{
    // The output's QObjects belong to this thread and go with it.
    m_output.reset();
    if (m_holdsSession) {
        m_holdsSession = false;
        AudioSession::playerStopped();
    }
}

} // namespace daze

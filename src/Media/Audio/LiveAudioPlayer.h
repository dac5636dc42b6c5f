#pragma once

#include "Base/Clock.h"
#include "Media/Audio/AudioFormat.h"
#include "Media/Audio/AudioOutput.h"

#include <QByteArray>
#include <QThread>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

class QObject;

namespace daze {

class AACDecoder;
class AACDepacketizer;
class SampleBuffer;
struct RTPPacket;

// Plays one stream's audio (AAC, G.711 or 16-bit PCM) on the system's default output, through
// a jitter buffer that starts at 150 ms of audio, cuts a backlog above 500 ms back to the
// newest 150 ms, and after an underrun waits for 150 ms again (SampleBuffer).
//
// Threads: every decode, start and stop runs in order on the player's own thread
// ("com.lumora.daze.audio", a Qt event loop), which also hosts the output; feed() and stop()
// only enqueue and may be called from any thread. Destroying the player waits for the work
// already enqueued, stops the output and counts the player out of AudioSession; do not
// destroy it from inside an output callback.
class LiveAudioPlayer
{
public:
    struct Options
    {
        Clock *clock = nullptr; // the system clock when null
        AudioOutputFactory outputFactory; // the QAudioSink output when empty
    };

    // Sample rates a G.711 or PCM player accepts; AAC rates come from the AAC rate table.
    static constexpr double kMinSampleRate = 8000;
    static constexpr double kMaxSampleRate = 96000;
    // An output that would not start is tried again no sooner than this.
    static constexpr std::chrono::seconds kStartRetry { 1 };

    // Nothing when the format makes no usable player: a rate that is not a finite number
    // within 8000..96000 Hz (G.711, PCM), or an AAC configuration the decoder refuses.
    // Does not start the output: the first samples do.
    static std::shared_ptr<LiveAudioPlayer> create(const AudioFormat &format);
    static std::shared_ptr<LiveAudioPlayer> create(const AudioFormat &format, Options options);
    ~LiveAudioPlayer();

    LiveAudioPlayer(const LiveAudioPlayer &) = delete;
    LiveAudioPlayer &operator=(const LiveAudioPlayer &) = delete;

    const AudioFormat &format() const { return m_format; }

    // One RTP payload of the stream with its marker bit and RTP timestamp (AAC fragments are
    // joined only within one timestamp). Returns at once.
    void feed(QByteArray payload, bool marker, std::uint32_t timestamp);
    void feed(const RTPPacket &packet);
    // Stops the output and empties the buffer; returns at once. A stopped player is normally
    // dropped; feeding it again starts it again.
    void stop();

    // Blocks until the work enqueued so far has run. For tests and orderly shutdown; never
    // call it on the player's own thread.
    void waitUntilIdle();
    // The jitter buffer (tests read it to see what was written).
    SampleBuffer &samples() { return *m_samples; }

private:
    LiveAudioPlayer(const AudioFormat &format, Options options);

    void feedOnQueue(const QByteArray &payload, bool marker, std::uint32_t timestamp);
    void write(std::span<const float> samples);
    void startIfNeeded();
    void restart();
    void stopOnQueue();
    void deviceChanged();
    void teardownOnQueue();

    const AudioFormat m_format;
    Clock &m_clock;
    AudioOutputFactory m_outputFactory;

    QThread m_thread;
    QObject *m_context = nullptr; // lives on m_thread; the target of enqueued work

    // Touched only on m_thread, apart from m_samples, which locks itself.
    std::unique_ptr<SampleBuffer> m_samples;
    std::unique_ptr<AACDepacketizer> m_depacketizer;
    std::unique_ptr<AACDecoder> m_aacDecoder;
    std::unique_ptr<AudioOutput> m_output;
    std::vector<float> m_scratch;
    MonotonicTime m_nextStartAttempt = MonotonicTime::min();
    bool m_holdsSession = false;
};

} // namespace daze

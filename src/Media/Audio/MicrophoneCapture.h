#pragma once

#include "Media/Audio/AudioInput.h"
#include "Media/Audio/MicrophoneCapturing.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

class QThread;

namespace daze {

// The microphone as 16-bit mono chunks of one size at one rate. A thread of its own
// ("com.lumora.daze.talk", with an event loop for QAudioSource) owns the audio source, the
// pending samples and the resampler (libswresample with soxr at its highest quality, the first
// channel taken as it is); the device is asked for float samples.
//
// The capture follows the default input: when the inputs change, or the source stops with an
// error, it starts again on the current default (logged; a failed restart stays silent until
// the next change or the stop).
//
// Made and driven on the main thread; chunks and completions run on the capture's thread. The
// main thread never waits for the audio system: destroying the capture waits kStopWait at most
// for its thread, which otherwise ends (and is deleted) on its own once the audio system lets go.
class MicrophoneCapture final : public MicrophoneCapturing
{
public:
    // Which device to open (default: the system's default input; tests pick their own).
    using DeviceChooser = std::function<QAudioDevice()>;

    // How long the destructor waits for the capture's thread.
    static constexpr std::chrono::milliseconds kStopWait { 100 };

    // Nothing for a chunk size below 1 or a rate that a 16-bit mono format cannot have.
    // `opener` (default: the platform's audio source) is what the capture reads from.
    static std::unique_ptr<MicrophoneCapture> make(double sampleRate, int chunkSamples, ChunkHandler onChunk,
                                                   DeviceChooser chooser = {}, AudioInputOpener opener = {});
    ~MicrophoneCapture() override;

    // The platform's microphones for the talk controller.
    static MicrophoneAccess access();
    // Linux asks nobody: a microphone that exists may be used.
    static QCoro::Task<bool> authorize();
    static bool hasDefaultInput();
    // "48000 Hz × 2".
    static QString describe(const QAudioFormat &format);

    QCoro::Task<> start() override;
    void flush(FlushCompletion then) override;
    void discardPending() override;
    void stop(std::function<void()> then = {}) override;

    class Worker;

private:
    MicrophoneCapture(int sampleRate, int chunkSamples, ChunkHandler onChunk, DeviceChooser chooser,
                      AudioInputOpener opener);

    QThread *m_thread = nullptr;
    Worker *m_worker = nullptr;
    DeviceChooser m_chooser;
};

} // namespace daze

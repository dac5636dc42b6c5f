#pragma once

#include "Media/Audio/AudioOutput.h"

#include <QAudioDevice>
#include <QObject>

#include <chrono>

class QAudioSink;
class QMediaDevices;

namespace daze {

class SampleBufferDevice;

// The platform output: a QAudioSink on the system's default output device in pull mode, so
// the sink's own timer asks for samples as the device needs them and the jitter buffer's
// read decides between sound and silence. Lives on the player's thread.
class QtAudioOutput : public QObject, public AudioOutput
{
    Q_OBJECT
public:
    // What the sink itself may hold ahead of the device: kept small, since the jitter buffer
    // already holds 150 ms. Two of the sink's 20 ms pull periods and a little slack.
    static constexpr std::chrono::milliseconds kSinkBuffer { 120 };
    // The sink's pull period (Qt 6.4's PulseAudio sink asks for 20 ms at a time).
    static constexpr std::chrono::milliseconds kSinkPeriod { 20 };

    explicit QtAudioOutput(AudioOutputRequest request);
    ~QtAudioOutput() override;

    std::optional<QString> start() override;
    void stop() override;
    bool isRunning() const override;

    static AudioOutputFactory factory();

private:
    void outputsChanged();

    AudioOutputRequest m_request;
    SampleBufferDevice *m_device = nullptr;
    QAudioSink *m_sink = nullptr;
    QMediaDevices *m_devices = nullptr;
    QByteArray m_deviceId; // the device the running sink plays on
};

} // namespace daze

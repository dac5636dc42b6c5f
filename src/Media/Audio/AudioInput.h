#pragma once

#include <QAudio>
#include <QAudioDevice>
#include <QAudioFormat>
#include <QObject>

#include <functional>
#include <memory>

class QIODevice;

namespace daze {

// What the microphone capture reads from: the platform's audio source for one device and
// format (MicrophoneCapture's own), or a test's. Made, used and deleted on the capture's thread.
class AudioInput : public QObject
{
    Q_OBJECT

public:
    // Starts delivering; the device to read the samples from, or nothing when it could not
    // start (error() says why).
    virtual QIODevice *start() = 0;
    // Stops delivering; the device from start() goes with it.
    virtual void stop() = 0;
    virtual QAudio::Error error() const = 0;

Q_SIGNALS:
    // It stopped on its own with an error.
    void failed();
};

// Opens an input for a device in a format, asking it to hold about `bufferMs` of audio.
using AudioInputOpener = std::function<std::unique_ptr<AudioInput>(const QAudioDevice &device,
                                                                   const QAudioFormat &format, int bufferMs)>;

} // namespace daze

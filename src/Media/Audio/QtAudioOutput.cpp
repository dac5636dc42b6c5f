#include "Media/Audio/QtAudioOutput.h"

#include "Media/Audio/PulseTeardown.h"
#include "Media/Audio/SampleBuffer.h"

#include <QAudioFormat>
#include <QAudioSink>
#include <QIODevice>
#include <QMediaDevices>

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

namespace daze {

// The render read as a QIODevice: every read is answered in full, with samples while the
// buffer plays and zeros while it waits, so the sink never sees an end or an underrun of its
// own. Opened unbuffered, so reads come straight from the sink's pull timer.
class SampleBufferDevice : public QIODevice
{
public:
    SampleBufferDevice(SampleBuffer &samples, qint64 alwaysAvailable, QObject *parent)
        : QIODevice(parent)
        , m_samples(samples)
        , m_alwaysAvailable(alwaysAvailable)
    { }

    bool isSequential() const override { return true; }
    // There is always something to read (silence at least). Saying so matters: Qt 6.4's
    // PulseAudio sink lowers the stream's pre-buffer to this size; with the server's default
    // pre-buffer (most of a small target length) the sink would wait for a whole free period
    // that never comes before the server starts playing, and nothing would ever play.
    qint64 bytesAvailable() const override { return m_alwaysAvailable + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 count = maxSize / qint64(sizeof(float));
        if (reinterpret_cast<std::uintptr_t>(data) % alignof(float) == 0) {
            m_samples.read(std::span<float>(reinterpret_cast<float *>(data), size_t(count)));
        } else {
            // Never allocates: an unaligned request is served through a fixed scratch block.
            for (qint64 done = 0; done < count;) {
                const qint64 step = std::min<qint64>(count - done, qint64(m_scratch.size()));
                m_samples.read(std::span<float>(m_scratch.data(), size_t(step)));
                std::memcpy(data + done * qint64(sizeof(float)), m_scratch.data(),
                            size_t(step) * sizeof(float));
                done += step;
            }
        }
        return count * qint64(sizeof(float));
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    SampleBuffer &m_samples;
    const qint64 m_alwaysAvailable;
    std::array<float, 1024> m_scratch {};
};

QtAudioOutput::QtAudioOutput(AudioOutputRequest request)
    : m_request(std::move(request))
{
    warnIfPulseTeardownUnguarded();
    m_device = new SampleBufferDevice(
        *m_request.samples, qint64(m_request.sampleRate * kSinkPeriod.count() / 1000) * qint64(sizeof(float)),
        this);
    m_device->open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    // Qt 6.4 announces a new or changed output device here, not a move of the default alone;
    // a sink whose device went away stops with an error and the next feed starts it again.
    m_devices = new QMediaDevices(this);
    connect(m_devices, &QMediaDevices::audioOutputsChanged, this, &QtAudioOutput::outputsChanged);
}

QtAudioOutput::~QtAudioOutput()
{
    stop();
}

std::optional<QString> QtAudioOutput::start()
{
    stop();
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (device.isNull())
        return QStringLiteral("no audio output device");

    QAudioFormat format;
    format.setSampleFormat(QAudioFormat::Float);
    format.setChannelCount(1);
    format.setSampleRate(int(m_request.sampleRate));

    m_sink = new QAudioSink(device, format, this);
    const auto bytesPerSecond = qint64(format.sampleRate()) * qint64(sizeof(float));
    m_sink->setBufferSize(qsizetype(bytesPerSecond * kSinkBuffer.count() / 1000));
    m_sink->start(m_device);
    if (m_sink->error() != QAudio::NoError || m_sink->state() == QAudio::StoppedState) {
        const QString reason = QStringLiteral("%1 on \"%2\"")
                                   .arg(m_sink->error() == QAudio::OpenError ? QStringLiteral("open error")
                                                                             : QStringLiteral("device error"),
                                        device.description());
        stop();
        return reason;
    }
    m_deviceId = device.id();
    // Qt 6.4's PulseAudio sink starts its pull timer on the device's readyRead, not on start.
    Q_EMIT m_device->readyRead();
    return std::nullopt;
}

void QtAudioOutput::stop()
{
    if (!m_sink)
        return;
    m_sink->stop();
    // Not deleted here: Qt 6.4's PulseAudio sink runs the thread's pending events from its
    // destructor, which would run later feeds in the middle of the player's stop.
    m_sink->disconnect(this);
    m_sink->deleteLater();
    m_sink = nullptr;
    m_deviceId.clear();
}

bool QtAudioOutput::isRunning() const
{
    if (!m_sink || m_sink->state() == QAudio::StoppedState || m_sink->state() == QAudio::SuspendedState)
        return false;
    // An open, I/O or fatal error (the server went away, the stream failed) stops the sound
    // for good although the sink may still call itself active.
    const auto error = m_sink->error();
    return error == QAudio::NoError || error == QAudio::UnderrunError;
}

void QtAudioOutput::outputsChanged()
{
    if (!m_sink || QMediaDevices::defaultAudioOutput().id() == m_deviceId)
        return;
    if (m_request.deviceChanged)
        m_request.deviceChanged();
}

AudioOutputFactory QtAudioOutput::factory()
{
    return [](const AudioOutputRequest &request) -> std::unique_ptr<AudioOutput> {
        return std::make_unique<QtAudioOutput>(request);
    };
}

} // namespace daze

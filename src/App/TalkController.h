#pragma once

#include "Media/Audio/MicrophoneCapturing.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace daze {

class Clock;
class KeyValueStore;
class TalkChannel;
class TalkChunkSink;
class TalkChunkStream;
class TalkRecording;
class VideoCameraSource;

// The talk state of the whole application: one camera at a time hears the microphone. The
// application model owns one for the whole run, starts it with the live source of the camera
// the user wants to talk to and stops it again; the tiles show its state, camera and error.
//
// A start checks the microphone, has the source open its talk channel, then captures the
// microphone at the channel's rate and chunk size; a send loop gates each chunk, keeps an
// optional WAV copy and sends it. At most kMaxQueuedAudio waits to be sent (the oldest goes
// first), so speech stays current; a failed send does not end a talk, but when nothing could be
// sent for TalkChannel::kStallLimit, or the channel says its peer stopped taking the audio
// (TalkChannel::stalled()), the talk ends with that failure as its error. Every channel
// gets end() exactly once, also when the microphone does not finish its last piece in time
// (kCaptureStopLimit). A capture may outlive its talk (stop with keepMicrophone) and is reused
// by the next talk of the same format.
//
// The operations are virtual so tests can script the controller. Main thread only.
class TalkController : public QObject
{
    Q_OBJECT
    Q_PROPERTY(daze::TalkController::State state READ state NOTIFY stateChanged)
    Q_PROPERTY(std::optional<QUuid> cameraID READ cameraID NOTIFY cameraIDChanged)
    Q_PROPERTY(std::optional<QString> error READ error NOTIFY errorChanged)

public:
    enum class State { idle, starting, talking };
    Q_ENUM(State)

    // The most audio that waits for the channel: about a second.
    static constexpr std::chrono::seconds kMaxQueuedAudio { 1 };
    // How long a stop waits for the microphone's last piece before the talk ends without it.
    static constexpr std::chrono::seconds kCaptureStopLimit { 1 };

    // The platform's microphone and the user's settings (for "TalkRecordingPath"); `clock`
    // (default: the system's) measures how long nothing could be sent.
    explicit TalkController(QObject *parent = nullptr);
    TalkController(MicrophoneAccess microphones, std::shared_ptr<KeyValueStore> settings,
                   QObject *parent = nullptr);
    TalkController(MicrophoneAccess microphones, std::shared_ptr<KeyValueStore> settings, Clock &clock,
                   QObject *parent = nullptr);
    ~TalkController() override;

    State state() const { return m_state; }
    // The camera of the current talk, or of the last failed attempt or talk.
    const std::optional<QUuid> &cameraID() const { return m_cameraID; }
    // The sentence of the last failed start, or of the failure that ended the last talk.
    const std::optional<QString> &error() const { return m_error; }

    // True while starting or talking to that camera.
    bool isTalking(const QUuid &cameraID) const;

    // Begins talking through the camera's live source; ignored unless idle.
    virtual void start(VideoCameraSource *source, const QUuid &cameraID);
    // Ends the talk (or, while starting, remembers the request); keepMicrophone leaves the
    // microphone open for a quick next talk.
    virtual void stop(bool keepMicrophone);
    // When idle, closes a microphone an earlier stop kept open; otherwise nothing.
    virtual void closeMicrophone();

    // Whether a microphone is open (kept or in use); for tests and diagnostics.
    bool hasCapture() const { return m_capture != nullptr; }

Q_SIGNALS:
    void stateChanged(daze::TalkController::State state);
    void cameraIDChanged();
    void errorChanged();
    // A talk's send loop has ended its channel (and written its recording).
    void talkEnded();

protected:
    // Each publishes only a real change.
    void setState(State state);
    void setCameraID(std::optional<QUuid> cameraID);
    void setError(std::optional<QString> error);

private:
    struct Format
    {
        double rate = 0;
        int chunk = 0;
        bool operator==(const Format &) const = default;
    };

    // What one send loop works with.
    struct Talk
    {
        std::shared_ptr<TalkChunkStream> stream;
        std::shared_ptr<TalkRecording> recording;
        std::shared_ptr<TalkChannel> channel;
        int number = 0;
    };

    QCoro::Task<> run(QPointer<VideoCameraSource> source);
    QCoro::Task<> openMicrophone(double rate, int chunk);
    static QCoro::Task<> sendLoop(Talk talk, Clock &clock, QPointer<TalkController> owner);
    // Ends the current talk's stream through the capture (its flush or stop), or at once
    // without one.
    void endStream(bool keepMicrophone);
    // The send loop of talk `number` gave up: that talk ends with `error`.
    void talkFailed(int number, const QString &error);

    State m_state = State::idle;
    std::optional<QUuid> m_cameraID;
    std::optional<QString> m_error;
    MicrophoneAccess m_microphones;
    std::shared_ptr<KeyValueStore> m_settings;
    Clock &m_clock;
    std::unique_ptr<MicrophoneCapturing> m_capture;
    std::optional<Format> m_captureFormat;
    std::shared_ptr<TalkChunkSink> m_sink;
    bool m_stopRequested = false;
    bool m_keepRequested = false;
    std::optional<QString> m_failedWhileStarting; // a give-up that came before `talking`
    int m_talkNumber = 0;
};

} // namespace daze

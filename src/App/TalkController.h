#pragma once

#include <QObject>
#include <QString>
#include <QUuid>

#include <optional>

namespace daze {

class VideoCameraSource;

// The talk state of the whole application: one camera at a time hears the microphone. The
// application model owns one for the whole run, starts it with the live source of the camera
// the user wants to talk to and stops it again; the tiles show its state, camera and error.
//
// Only the state machine's outside is in place: no microphone capture exists yet, so a start
// is ignored and the controller stays idle, with no camera and no error. The operations are
// virtual so the model's handling of talk can be exercised before capture arrives.
//
// Main thread only.
class TalkController : public QObject
{
    Q_OBJECT
    Q_PROPERTY(daze::TalkController::State state READ state NOTIFY stateChanged)
    Q_PROPERTY(std::optional<QUuid> cameraID READ cameraID NOTIFY cameraIDChanged)
    Q_PROPERTY(std::optional<QString> error READ error NOTIFY errorChanged)

public:
    enum class State { idle, starting, talking };
    Q_ENUM(State)

    explicit TalkController(QObject *parent = nullptr);
    ~TalkController() override;

    State state() const { return m_state; }
    // The camera of the current talk, or of the last failed attempt.
    const std::optional<QUuid> &cameraID() const { return m_cameraID; }
    // The sentence of the last failed start.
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

Q_SIGNALS:
    void stateChanged(daze::TalkController::State state);
    void cameraIDChanged();
    void errorChanged();

protected:
    // Each publishes only a real change.
    void setState(State state);
    void setCameraID(std::optional<QUuid> cameraID);
    void setError(std::optional<QString> error);

private:
    State m_state = State::idle;
    std::optional<QUuid> m_cameraID;
    std::optional<QString> m_error;
};

} // namespace daze

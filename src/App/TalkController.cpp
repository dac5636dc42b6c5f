#include "App/TalkController.h"

namespace daze {

TalkController::TalkController(QObject *parent)
    : QObject(parent)
{ }

TalkController::~TalkController() = default;

bool TalkController::isTalking(const QUuid &cameraID) const
{
    return m_state != State::idle && m_cameraID == cameraID;
}

void TalkController::start(VideoCameraSource *, const QUuid &)
{
    // No microphone capture to send from yet: stay idle.
}

void TalkController::stop(bool)
{
    // Idle is the only state reachable so far, and no microphone is ever open.
}

void TalkController::closeMicrophone() { }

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

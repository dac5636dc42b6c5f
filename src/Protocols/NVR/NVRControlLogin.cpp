/*
 * Logs a user in on an already opened login client: sends the login request sealed with the
 * session key, then returns the opened payload of the first login answer that arrives within
 * kFrameLimit frames, skipping any other frames.
 */
#include "Protocols/NVR/NVRControlLogin.h"

#include "Protocols/NVR/NVRLoginClient.h"
#include "Protocols/NVR/NVRLoginCodec.h"
#include "Protocols/NVR/NVRWire.h"

namespace daze::NVRControlLogin {

QCoro::Task<QByteArray> logIn(std::shared_ptr<NVRLoginClient> client, QByteArray sessionKey, QString username,
                              QString password)
{
    co_await client->send(NVRFrame::seal(NVRCommand::login, 0,
                                         NVRLoginCodec::loginRequestBody(username, password), sessionKey));
    for (int read = 1; read <= kFrameLimit; ++read) {
        const NVRFrame frame = co_await client->receiveFrame(kAnswerTimeout);
        if (frame.command == NVRCommand::loginAnswer)
            co_return frame.openedPayload(sessionKey);
    }
    // Reached only after kFrameLimit frames passed without a login answer.
    throw NVRWire::WireError::loginResponseAbsent(QStringLiteral("login on %1").arg(client->peer()));
}

} // namespace daze::NVRControlLogin

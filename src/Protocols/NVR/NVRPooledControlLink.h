#pragma once

#include "Protocols/NVR/NVRControlLink.h"

#include <QString>

#include <QCoroTask>

#include <exception>
#include <memory>

namespace daze {

class NVRControlConnection;

// The control link of the application: a connection of the process-wide control connection
// pool, with the one reference obtain() took for its holder.
class NVRPooledControlLink final : public NVRControlLink
{
public:
    explicit NVRPooledControlLink(std::shared_ptr<NVRControlConnection> connection);
    ~NVRPooledControlLink() override;

    // A logged-in connection of the shared pool. Throws what the pool's obtain() throws.
    static QCoro::Task<std::shared_ptr<NVRControlLink>> obtain(QString host, quint16 port, QString username,
                                                               QString password);
    // Whether a failure is the recorder refusing the user name or password (loginFailed).
    static bool isLoginRefused(const std::exception_ptr &failure);

    std::uint32_t cameraToken(int cameraIndex) const override;
    QCoro::Task<> waitForCloseAcknowledgment(int cameraIndex, std::chrono::milliseconds timeout) override;
    // Gives the pool's reference back once; further calls do nothing.
    void release() override;

private:
    std::shared_ptr<NVRControlConnection> m_connection;
    bool m_released = false;
};

} // namespace daze

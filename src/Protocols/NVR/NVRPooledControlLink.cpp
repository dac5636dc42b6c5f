/*
 * Wraps one connection of the process-wide control connection pool as a control link. obtain()
 * awaits the pool's logged-in connection and wraps it. The token and close-acknowledgment calls
 * forward to that connection. release() hands the link's pool reference back at most once.
 */
#include "Protocols/NVR/NVRPooledControlLink.h"

#include "Protocols/NVR/NVRControlConnection.h"
#include "Protocols/NVR/NVRControlConnectionPool.h"

namespace daze {

NVRPooledControlLink::NVRPooledControlLink(std::shared_ptr<NVRControlConnection> connection)
    : m_connection(std::move(connection))
{ }

NVRPooledControlLink::~NVRPooledControlLink() = default;

QCoro::Task<std::shared_ptr<NVRControlLink>> NVRPooledControlLink::obtain(QString host, quint16 port,
                                                                          QString username, QString password)
{
    QCoro::Task<std::shared_ptr<NVRControlConnection>> obtaining = NVRControlConnectionPool::shared().obtain(
        std::move(host), port, std::move(username), std::move(password));
    std::shared_ptr<NVRControlConnection> connection = co_await std::move(obtaining);
    std::shared_ptr<NVRControlLink> link = std::make_shared<NVRPooledControlLink>(std::move(connection));
    co_return link;
}

// Rethrows the failure to inspect its type: only a ConnectionError of kind loginFailed gives true;
// any other exception, including a ConnectionError of another kind, gives false.
bool NVRPooledControlLink::isLoginRefused(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const NVRControlConnection::ConnectionError &error) {
        return error.kind() == NVRControlConnection::ConnectionError::Kind::loginFailed;
    } catch (...) {
        return false;
    }
}

std::uint32_t NVRPooledControlLink::cameraToken(int cameraIndex) const
{
    return m_connection->cameraToken(cameraIndex);
}

QCoro::Task<> NVRPooledControlLink::waitForCloseAcknowledgment(int cameraIndex,
                                                               std::chrono::milliseconds timeout)
{
    // The local copy keeps the connection alive while this coroutine is suspended.
    const std::shared_ptr<NVRControlConnection> connection = m_connection;
    QCoro::Task<> waiting = connection->waitForCloseAcknowledgment(cameraIndex, timeout);
    co_await std::move(waiting);
}

void NVRPooledControlLink::release()
{
    if (m_released)
        return;
    m_released = true;
    m_connection->release();
}

} // namespace daze

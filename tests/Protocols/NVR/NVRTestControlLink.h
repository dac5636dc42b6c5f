/*
 * Test support for opening NVR media sessions: one shared in-memory key pair cache and an open
 * context built on it, plus a control link that logs in over the plain path and records how a
 * session uses it. TestControlLink::open connects with the control marker, runs the key exchange,
 * sends a sealed login and keeps the session key and the login answer. cameraToken reads from that
 * answer, waitForCloseAcknowledgment reads frames off the same client until the wanted
 * acknowledgement or the deadline, and release closes the client. The public counters let tests
 * check how many releases and waits a session caused and which acknowledgements arrived.
 */
#pragma once

#include "Base/Clock.h"
#include "Base/Error.h"
#include "Protocols/NVR/NVRControlLink.h"
#include "Protocols/NVR/NVRExchangeCoordinator.h"
#include "Protocols/NVR/NVRFrame.h"
#include "Protocols/NVR/NVRLoginClient.h"
#include "Protocols/NVR/NVRLoginCodec.h"
#include "Protocols/NVR/NVRWire.h"
#include "Storage/NVRKeypairCache.h"

#include <QPointer>
#include <QtEndian>

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <vector>

namespace daze::test {

// One key pair for the whole test program, kept in memory: the simulator checks that every
// connection of a run sends the same modulus.
inline NVRKeypairCache &testKeypairs()
{
    // Allocated once with no parent and never deleted, so the cache stays valid for the whole
    // program whatever the order of static destruction.
    static auto *cache = new NVRKeypairCache(nullptr);
    return *cache;
}

// Every call builds a fresh context that points at the same key pair cache and the shared exchange
// coordinator; the clock defaults to the system one.
inline NVRWire::OpenContext testOpenContext(Clock *clock = &Clock::system())
{
    return NVRWire::OpenContext { clock, &testKeypairs(), &NVRExchangeCoordinator::shared() };
}

// The recorder refused the login: what a test's control link throws for a non-zero result.
class TestLoginRefused : public Error
{
public:
    // The message reads loginFailed(N), and code keeps N for tests that compare the number.
    explicit TestLoginRefused(int result)
        : Error(QStringLiteral("loginFailed(%1)").arg(result))
        , code(result)
    { }
    int code;
};

// A logged-in control connection to the simulator, made the plain way (marker, exchange, login)
// for the media tests: it counts its releases and reads the recorder's close acknowledgements.
class TestControlLink final : public NVRControlLink
{
public:
    // Throws TestLoginRefused and closes the client when the login result code is not 0. Frames
    // other than the login answer are skipped, and each receive waits at most 15 s.
    static QCoro::Task<std::shared_ptr<TestControlLink>> open(quint16 port, QString user, QString password,
                                                              QString host = QStringLiteral("127.0.0.1"))
    {
        auto link = std::make_shared<TestControlLink>();
        link->m_client.reset(new NVRLoginClient(Clock::system()));
        const QPointer<NVRLoginClient> client(link->m_client.get());
        QCoro::Task<NVRWire::Exchanged> exchanging = NVRWire::connectAndExchange(
            client, host, port, QByteArray(NVRWire::kControlMarker), testOpenContext());
        const NVRWire::Exchanged exchanged = co_await std::move(exchanging);
        // The exchanged session key both seals the login request and opens every later payload on
        // this link.
        link->m_key = exchanged.sessionKey;
        const QByteArray request = NVRFrame::seal(
            NVRCommand::login, 0, NVRLoginCodec::loginRequestBody(user, password), link->m_key);
        QCoro::Task<> sending = client->send(request);
        co_await std::move(sending);
        for (;;) {
            const NVRFrame frame = co_await client->receiveFrame(std::chrono::seconds(15));
            if (frame.command != NVRCommand::loginAnswer)
                continue;
            link->m_login = frame.openedPayload(link->m_key);
            break;
        }
        const int code = NVRLoginCodec::loginResponseFields(link->m_login).resultCode;
        if (code != 0) {
            link->m_client->close();
            throw TestLoginRefused(code);
        }
        co_return link;
    }

    // Closes the client and hands the pointer out of the unique_ptr before calling deleteLater.
    // Deletion thus happens once, on the event loop.
    ~TestControlLink() override
    {
        if (m_client) {
            m_client->close();
            m_client.release()->deleteLater();
        }
    }

    std::uint32_t cameraToken(int cameraIndex) const override
    {
        return NVRLoginCodec::cameraToken(m_login, cameraIndex);
    }

    // Never throws. It returns when the deadline passes, when the client is gone, when a receive
    // fails, or when camera cameraIndex is acknowledged. Every valid acknowledgement it reads
    // along the way is appended to acknowledged.
    QCoro::Task<> waitForCloseAcknowledgment(int cameraIndex, std::chrono::milliseconds timeout) override
    {
        // The deadline is fixed once, so each loop's receive gets only the time left. Example:
        // with a 2000 ms timeout and 1500 ms already spent, the next receive waits 500 ms.
        const auto deadline = Clock::system().now() + timeout;
        const QPointer<NVRLoginClient> client(m_client.get());
        const QByteArray key = m_key;
        // The key copy and the acks pointer are taken before the first suspension; the loop uses
        // them after every await.
        std::vector<int> *acks = &acknowledged;
        ++waits;
        for (;;) {
            const auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::system().now());
            if (!client || left <= std::chrono::milliseconds(0))
                co_return;
            std::optional<NVRFrame> frame;
            try {
                frame = co_await client->receiveFrame(left);
            } catch (...) {
                co_return;
            }
            if (frame->command != NVRCommand::closeAcknowledgement)
                continue;
            const QByteArray body = frame->openedPayload(key);
            // An acknowledgement counts only with at least 8 bytes and a zero little-endian status
            // in bytes 0 to 3. Bytes 4 to 7 hold the camera index, so 00000000 03000000 records
            // index 3.
            if (body.size() >= 8 && qFromLittleEndian<std::int32_t>(body.constData()) == 0) {
                const int index = qFromLittleEndian<std::int32_t>(body.constData() + 4);
                acks->push_back(index);
                if (index == cameraIndex)
                    co_return;
            }
        }
    }

    // Counts the call and closes the client but keeps the object; the destructor frees it later.
    void release() override
    {
        ++releases;
        if (m_client)
            m_client->close();
    }

    int releases = 0;
    int waits = 0;
    std::vector<int> acknowledged;

private:
    // Deleter for m_client: ends the client's life with deleteLater instead of a direct delete.
    struct DeleteLater
    {
        void operator()(NVRLoginClient *client) const { client->deleteLater(); }
    };
    std::unique_ptr<NVRLoginClient, DeleteLater> m_client;
    QByteArray m_key;
    QByteArray m_login;
};

} // namespace daze::test

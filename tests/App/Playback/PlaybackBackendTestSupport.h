#pragma once

#include "support/BurnedInSecond.h"

// What the recorder backends' tests share: cameras, a coroutine run to its end while a virtual
// clock wakes the sleeps it is allowed to, and the second a simulator picture shows.

#include "Model/CameraConfig.h"
#include "Streaming/NVRPlaybackChannelSource.h"
#include "support/RunTask.h"
#include "support/TestClocks.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <exception>
#include <memory>
#include <optional>

namespace daze::test {

inline CameraConfig playbackCamera(QString name, QString host, quint16 port, CameraTransport transport)
{
    CameraConfig camera;
    camera.id = QUuid::createUuid();
    camera.name = std::move(name);
    camera.host = std::move(host);
    camera.port = port;
    camera.username = QStringLiteral("admin");
    camera.transport = std::move(transport);
    return camera;
}

// A coroutine started now; its outcome is kept for the test to look at.
template<typename T>
class Started
{
public:
    explicit Started(QCoro::Task<T> task)
        : m_state(std::make_shared<State>())
    {
        run(std::move(task), m_state);
    }
    bool done() const { return m_state->done; }
    const std::optional<T> &value() const { return m_state->value; }
    std::exception_ptr failure() const { return m_state->failure; }
    // The failure's what(), or "" when it succeeded.
    QString failureText() const
    {
        if (!m_state->failure)
            return {};
        try {
            std::rethrow_exception(m_state->failure);
        } catch (const std::exception &error) {
            return QString::fromUtf8(error.what());
        }
    }

    // Runs the loop until the coroutine ended, waking the clock's sleepers that fall due within
    // `wakeWithin` virtual seconds of its time each round (a deadline further off never fires).
    // False when it has not ended after `guard` of real time (a hang, not a timing).
    bool finish(VirtualClock *clock = nullptr, double wakeWithin = 0, std::chrono::milliseconds guard = 60s)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < guard.count()) {
            if (clock)
                clock->runUntil([this] { return done(); }, wakeWithin);
            if (!done())
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        }
        return done();
    }

private:
    struct State
    {
        bool done = false;
        std::optional<T> value;
        std::exception_ptr failure;
    };
    static QCoro::Task<> run(QCoro::Task<T> task, std::shared_ptr<State> state)
    {
        try {
            state->value.emplace(co_await std::move(task));
        } catch (...) {
            state->failure = std::current_exception();
        }
        state->done = true;
    }
    std::shared_ptr<State> m_state;
};

} // namespace daze::test

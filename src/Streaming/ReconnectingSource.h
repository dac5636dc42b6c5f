#pragma once

#include "Base/Clock.h"
#include "Streaming/VideoCameraSource.h"

#include <QCoroTask>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

namespace daze {

class Cancellation;

// What both live sources (RTSP and Foscam NVR channel) do the same way around their own
// connection attempts: one attempt after another on the main thread, each failure shown as an
// error and followed by a growing wait (1, 2, 4, 8, then 15 s; 1 s once an attempt had been
// live), the first frame of an attempt logged once, and the watchdog's stall and first-frame
// rules. A subclass says how to connect, how a failure reads and whether retrying can mend it.
class ReconnectingSource : public VideoCameraSource
{
    Q_OBJECT

public:
    static constexpr std::chrono::seconds kTick { 2 };
    static constexpr std::chrono::seconds kStallAfter { 8 };
    static constexpr std::chrono::seconds kFirstFrameWithin { 20 };
    static constexpr int kMaxBackOffSeconds = 15;
    // Appended to the text of a failure that ends the retrying.
    static const QString kCheckSettingsSuffix;

    // Starts the loop unless it runs; after a failure that ended the retrying it stays set, so
    // start() does nothing until stop() or a change of stream.
    void start() override;
    // True from start() until stop(), also after a failure ended the retrying.
    bool isRunning() const { return m_run != nullptr; }
    // How every log line of the source begins.
    virtual QString logName() const = 0;

protected:
    // What follows a failed attempt.
    struct AfterFailure
    {
        enum class ConnectLog {
            silent, // nothing logged for a failed connect
            plain, // "connect failed: <text>"
            withWait, // "connect failed: <text>; retrying in <n>s"
            refused, // "refused: <refusal>"
        };
        bool endsRetrying = false;
        std::chrono::seconds wait {}; // how long to sleep before the next attempt
        ConnectLog connectLog = ConnectLog::plain;
        // For `refused`: the answer that refused the stream and the request it answered.
        QString refusal;
    };
    enum class Watch { fine, stalled, noFirstFrame };

    ReconnectingSource(Clock *clock, QObject *parent);

    // One attempt: returns only when cancelled, throws when it fails.
    virtual QCoro::Task<> connectAndStream(std::shared_ptr<Cancellation> run) = 0;
    // Closes what the current attempt opened; also called when no attempt is up.
    virtual void endAttempt() = 0;
    virtual void updateStatus(SourceStatus status) = 0;
    virtual QString failureText(const std::exception_ptr &failure) const = 0;
    // `wait`: the back-off step this failure earned (1 s when the attempt had been live).
    virtual AfterFailure afterFailure(const std::exception_ptr &failure, std::chrono::seconds wait) const = 0;

    // Cancels the loop; nothing of the cancelled run touches the source afterwards.
    void cancelRun();
    // The first-frame time-out of an attempt counts from here.
    void restartFrameClock() { m_lastFrameTime = now(); }
    // A frame of the current attempt arrived: the source is live.
    void frameArrived();
    // The watchdog's verdict on the current attempt at this tick.
    Watch watch() const;
    Clock &clock() const { return *m_clock; }
    MonotonicTime now() const { return m_clock->now(); }

private:
    QCoro::Task<> runLoop(std::shared_ptr<Cancellation> run);

    Clock *m_clock;
    std::shared_ptr<Cancellation> m_run; // set from start() to stop()
    MonotonicTime m_lastFrameTime {};
    MonotonicTime m_attemptStarted {};
    std::optional<MonotonicTime> m_liveSince;
};

} // namespace daze

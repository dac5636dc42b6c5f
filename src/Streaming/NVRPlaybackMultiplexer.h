#pragma once

#include "Base/Clock.h"
#include "Protocols/NVR/NVRMediaCodec.h"
#include "Protocols/NVR/NVRWire.h"
#include "Streaming/PlaybackEngine.h"

#include <QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace daze {

class Cancellation;
class NVRControlConnection;
class NVRPlaybackSession;

// The playback engine of a Foscam NVR's recordings for one day. All shown channels play over
// one playback session, opened from the backend's logged-in control connection; the engine
// paces the recorded frames against the clock at the chosen rate, hands each to its channel's
// source, watches for stalls and reopens with a growing delay (1 s doubling to 30 s, never
// reset within a run) after any failure. Pause, resume and rate never reach the recorder:
// pause holds the connection unread, so the recorder backs up into its socket.
//
// Every close of every engine goes through one process-wide chain, in the order handed over,
// each waiting at most 5 s for the one before; an engine waits (bounded) for the last close
// before it opens. A restarted run waits at most 5 s in all for the previous run and the last
// close together. Main thread and the injected Clock throughout.
class NVRPlaybackMultiplexer final : public PlaybackEngine
{
    Q_OBJECT

public:
    // A logged-in control connection, for when the current one is no longer usable.
    using ConnectionProvider = std::function<QCoro::Task<std::shared_ptr<NVRControlConnection>>()>;

    static constexpr std::chrono::seconds kFirstFailureDelay { 1 };
    static constexpr std::chrono::seconds kLongestFailureDelay { 30 };
    static constexpr double kBoundedWaitSeconds = 5.0;
    static constexpr std::chrono::milliseconds kPaceSlice { 50 };
    static constexpr std::chrono::milliseconds kHoldSlice { 100 };
    static constexpr int kMaxPrimingFrames = 300;
    static constexpr std::chrono::seconds kPrimingLimit { 6 };
    static constexpr std::chrono::seconds kWatchdogTick { 2 };
    static constexpr std::chrono::seconds kNoPictureAfter { 4 };
    static constexpr std::chrono::seconds kStallAfter { 6 };
    static constexpr std::chrono::seconds kPausedStallAfter { 4 };
    static constexpr double kSlowestRate = 0.1;

    // A finished-once event several coroutines may wait for (a QCoro::Task is awaited once
    // only): done flag, and the waiters' sleeps ended when it finishes.
    class Completion
    {
    public:
        bool isDone() const { return m_done; }
        void finish();
        void addWaiter(const std::shared_ptr<Cancellation> &waiter);

    private:
        bool m_done = false;
        std::vector<std::weak_ptr<Cancellation>> m_waiters;
    };

    struct Dependencies
    {
        Clock *clock = nullptr; // Clock::system()
        std::optional<NVRWire::OpenContext> openContext; // NVRWire::OpenContext::shared()
        // What a session reads ahead of the pacing, in bytes (NVRLoginClient::limitReadAhead);
        // none: the connection client's own stop. What is read ahead plays out before a hung
        // recorder's stall can show, as it would have played had the recorder gone on.
        std::optional<qsizetype> readAhead;
    };

    NVRPlaybackMultiplexer(std::shared_ptr<NVRControlConnection> control, ConnectionProvider provider,
                           quint32 dayStart, quint32 dayEnd, quint32 initialSeek, QObject *parent = nullptr);
    NVRPlaybackMultiplexer(std::shared_ptr<NVRControlConnection> control, ConnectionProvider provider,
                           quint32 dayStart, quint32 dayEnd, quint32 initialSeek, Dependencies dependencies,
                           QObject *parent = nullptr);
    ~NVRPlaybackMultiplexer() override;

    void setOnPositionChange(PositionHandler handler) override;
    NVRPlaybackChannelSource *channelSource(int channel) override;
    void removeChannelSource(int channel) override;
    void setActiveChannels(QSet<int> channels) override;
    void stop() override;
    void seek(QDateTime to) override;
    void pause() override;
    void resume() override;
    void setPlaybackRate(double rate) override;

    quint32 seekTarget() const { return m_seekTarget; }
    bool isPaused() const { return m_paused; }
    double playbackRate() const { return m_rate; }
    const QSet<int> &activeChannels() const { return m_active; }
    bool hasSession() const { return m_session != nullptr; }
    // Records the open session passed over unread (see NVRPlaybackSession::setKeyFramesOnly).
    std::uint64_t recordsPassedOver() const;

    // "[0, 2]": channels sorted, as the log lines write them.
    static QString channelList(const QSet<int> &channels);
    // A failure as the log writes it: an Error's own text (its case name where it has no
    // sentence), else what().
    static QString describe(const std::exception_ptr &failure);
    // A failure as a tile shows it: a sentence also for the connection client's failures,
    // which carry only their case names; describe() for every other.
    static QString sentence(const std::exception_ptr &failure);
    // Waits until the task behind `completion` has finished or `seconds` passed on `clock`;
    // logs "mux gave up waiting for <what> after 5.0s" when the time ran out. Never fails and
    // cancels nothing.
    static QCoro::Task<> waitBounded(std::shared_ptr<Completion> completion, double seconds, QString what,
                                     Clock *clock);
    // The newest link of the process-wide close chain (tests wait on it).
    static std::shared_ptr<Completion> lastClose();
    // Least time between the end of the last close and a new open (zero unless set).
    static void setReopenSettleDelay(std::chrono::milliseconds delay);

private:
    struct StallWatch;
    struct StepState;

    void restart();
    // Hands a session to the close chain; none does nothing.
    static void closeInChain(std::shared_ptr<NVRPlaybackSession> session, Clock *clock);
    static QCoro::Task<> closeLink(std::shared_ptr<Completion> previous,
                                   std::shared_ptr<NVRPlaybackSession> session,
                                   std::shared_ptr<Completion> finished, Clock *clock);
    static QCoro::Task<> closeSession(std::shared_ptr<NVRPlaybackSession> session,
                                      std::shared_ptr<Completion> closed);
    // Waits (bounded by `seconds`) for the last close, then lets the reopen settle delay pass.
    static QCoro::Task<> waitForPlaybackSlot(double seconds, Clock *clock);

    static QCoro::Task<> runTask(QPointer<NVRPlaybackMultiplexer> self, std::shared_ptr<Completion> previous,
                                 QSet<int> channels, std::shared_ptr<Cancellation> run,
                                 std::shared_ptr<Completion> finished, Clock *clock);
    static QCoro::Task<> runLoop(QPointer<NVRPlaybackMultiplexer> self, QSet<int> channels,
                                 std::shared_ptr<Cancellation> run, double firstSlotBudget, Clock *clock);
    static QCoro::Task<> connectAndStream(QPointer<NVRPlaybackMultiplexer> self, QSet<int> channels,
                                          std::shared_ptr<Cancellation> run, double slotBudget, Clock *clock);
    static QCoro::Task<> frameLoop(QPointer<NVRPlaybackMultiplexer> self,
                                   std::shared_ptr<NVRPlaybackSession> session, QSet<int> channels,
                                   std::shared_ptr<Cancellation> run, std::shared_ptr<StallWatch> watch,
                                   std::uint64_t skipBeforeMs, Clock *clock);
    static QCoro::Task<> stallWatchdog(QPointer<NVRPlaybackMultiplexer> self,
                                       std::shared_ptr<NVRPlaybackSession> session, QSet<int> channels,
                                       std::shared_ptr<StallWatch> watch, std::shared_ptr<Cancellation> stop,
                                       std::shared_ptr<Cancellation> run, Clock *clock);

    bool offer(const NVRMediaCodec::VideoFrame &frame);
    void reportPosition(const NVRMediaCodec::VideoFrame &frame, quint32 &lastReported);
    void armGates(const QSet<int> &channels);

    std::shared_ptr<NVRControlConnection> m_control;
    ConnectionProvider m_provider;
    const quint32 m_dayStart;
    const quint32 m_dayEnd;
    Clock *m_clock;
    NVRWire::OpenContext m_openContext;
    std::optional<qsizetype> m_readAhead;

    std::shared_ptr<NVRPlaybackSession> m_session;
    PlaybackChannelSources m_sources;
    std::shared_ptr<Cancellation> m_run;
    std::shared_ptr<Completion> m_runFinished;
    bool m_paused = false;
    double m_rate = 1.0;
    quint32 m_seekTarget;
    QSet<int> m_active;
    bool m_needsReanchor = true;
    bool m_stopped = false;
    PositionHandler m_onPosition;
};

} // namespace daze

// The control session's channel operations (rename, on-screen display, the channel list) and
// the recorder's clock and recording days, against the recorder simulator
// (tests/peers/foscam_nvr.py) over real sockets.
#include "Base/Cancellation.h"
#include "FoscamNVRPeer.h"
#include "Protocols/NVR/NVRControlConnection.h"
#include "Protocols/NVR/NVRControlConnectionPool.h"
#include "Protocols/NVR/NVRControlSession.h"
#include "Protocols/NVR/NVRExchangeCoordinator.h"
#include "Protocols/NVR/NVRFeatureCodec.h"
#include "Storage/NVRKeypairCache.h"
#include "support/TestSupport.h"

#include <QPointer>

#include <memory>
#include <vector>

using namespace daze;
using namespace daze::test;
using ControlError = NVRControlSession::ControlError;
using ControlKind = ControlError::Kind;
using QueryingError = NVRControlQuerying::QueryingError;

namespace {

// Every open in both fixtures connects to the simulator on this machine, at the port the peer
// reports.
const QString kLoopback = QStringLiteral("127.0.0.1");

NVRKeypairCache &keypairs()
{
    // The cache is built once, on first use, and never freed. It therefore outlives every session
    // and connection that holds its address in an OpenContext, including any still settling after
    // a test ends.
    static auto *cache = new NVRKeypairCache(nullptr);
    return *cache;
}

// Real time for everything the session does (heartbeats, answer time limits), except the
// rename's one-second pauses between its reads: those are counted and pass at once, moving this
// clock's time on by their length. A test can cancel a chosen pause.
class PollSkippingClock final : public Clock
{
public:
    // The session sees time move on by each skipped pause. For example, after three skipped 1000
    // ms pauses, now() reads 3 s ahead of the system clock, as if the rename had really slept.
    MonotonicTime now() const override { return Clock::system().now() + m_skipped; }
    QDateTime wallNow() const override
    {
        // The wall clock moves by the same skipped total, cut to whole milliseconds, so both
        // readings agree on how much time has passed.
        return Clock::system().wallNow().addMSecs(
            std::chrono::duration_cast<std::chrono::milliseconds>(m_skipped).count());
    }
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override
    {
        // Only a pause exactly as long as kRenameVerificationInterval is skipped. Every other
        // length, such as heartbeats and answer limits, really sleeps on the system clock.
        if (duration != NVRControlSession::kRenameVerificationInterval) {
            co_await Clock::system().sleep(duration);
            co_return;
        }
        skip(duration);
        // The skipped pause still awaits the system clock, for zero time, instead of ending
        // without awaiting anything.
        co_await Clock::system().sleep(std::chrono::milliseconds(0));
    }
    QCoro::Task<bool> sleepUnlessCancelled(std::chrono::milliseconds duration,
                                           std::shared_ptr<const Cancellation> cancellation) override
    {
        if (duration != NVRControlSession::kRenameVerificationInterval)
            co_return co_await Clock::system().sleepUnlessCancelled(duration, cancellation);
        // The pause is recorded before the check, so pauses.size() is this pause's 1-based number.
        // With cancelAtPause 3, the third skipped pause fires the cancellation. With 0 nothing
        // ever matches, because the size is at least 1 here.
        skip(duration);
        if (cancelAtPause == int(pauses.size()) && cancel)
            cancel->cancel();
        co_await Clock::system().sleep(std::chrono::milliseconds(0));
        // This reports the state of the cancellation passed in. In RenameEndsAtACancelledPause
        // that is the same object as cancel, so cancelling at the chosen pause makes this pause
        // return false.
        co_return !cancellation->isCancelled();
    }

    // Every skipped pause, in order. Tests compare this with one 1000 ms entry for each gap
    // between the rename's reads.
    std::vector<std::chrono::milliseconds> pauses;
    int cancelAtPause = 0; // 1-based; 0 never
    // The cancellation fired at pause number cancelAtPause. While it is null, no pause cancels
    // anything.
    std::shared_ptr<Cancellation> cancel;

private:
    void skip(std::chrono::milliseconds duration)
    {
        pauses.push_back(duration);
        m_skipped += duration;
    }
    // The running total added to both clocks. It starts at zero, so a clock with no skipped pauses
    // reads the system time.
    std::chrono::nanoseconds m_skipped { 0 };
};

// Members are destroyed in reverse order, so the session goes before the clock and the simulator
// it uses.
struct Fixture
{
    explicit Fixture(const QStringList &faults = {})
        : peer(faults)
    {
        // The open runs to completion here. If it throws, the constructor fails and no test body
        // runs.
        session = runTask(NVRControlSession::open(
            kLoopback, peer.port(), QStringLiteral("admin"), QStringLiteral("secret"),
            NVRWire::OpenContext { &clock, &keypairs(), &NVRExchangeCoordinator::shared() }));
    }
    ~Fixture()
    {
        // The session is closed explicitly while the simulator is still running, before the
        // members are destroyed.
        if (session)
            session->close();
    }
    // A line of the simulator's channel state, in force once this returns.
    void set(const QString &line)
    {
        // The check compares the simulator's DONE answer, read at its "what" key, with the line's
        // first word, such as "channel" or "expect-set". Once it matches, the state is known to be
        // in force.
        EXPECT_EQ(peer.ask(line, QStringLiteral("DONE"), QStringLiteral("what")), line.section(u' ', 0, 0));
    }
    int stat(const char *key)
    {
        // The value is read from the simulator's STATS answer. An absent or non-numeric counter
        // turns into 0 through toInt.
        return peer.ask(QStringLiteral("stats"), QStringLiteral("STATS"), QString::fromUtf8(key)).toInt();
    }

    FoscamNVRPeer peer;
    PollSkippingClock clock;
    std::unique_ptr<NVRControlSession> session;
};

template<typename E, typename T>
E failureOf(QCoro::Task<T> task)
{
    // A task that succeeds, or that throws a different std::exception, becomes a runtime_error. A
    // test that compares the returned error therefore fails loudly instead of reading a
    // default-built one.
    try {
        runTask(std::move(task));
    } catch (const E &e) {
        return e;
    } catch (const std::exception &e) {
        throw std::runtime_error(std::string("another error: ") + e.what());
    }
    throw std::runtime_error("no error");
}

// Settles the session's last time-outs before the next test, so LeakSanitizer sees none.
class SettleAfterChannelTests : public ::testing::EmptyTestEventListener
{
    void OnTestEnd(const ::testing::TestInfo &info) override
    {
        // Only this file's suite waits, for 20 ms, after each test, so that the session's pending
        // timers run out before the next test starts.
        if (QByteArray(info.test_suite_name()).startsWith("NVRSessionChannels"))
            spinFor(20ms);
    }
};
// The lambda runs once, at load time, before any test. gtest's listener list takes ownership of
// the listener; the bool only exists so the lambda has something to initialise.
const bool kSettleInstalled = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new SettleAfterChannelTests);
    return true;
}();

} // namespace

TEST(NVRSessionChannels, RenameSendsTheBuiltCommandAndReturnsOnceTheNameShows)
{
    const struct
    {
        const char *name;
        QStringList faults;
        // The channel line gives the channel, then its name switch, its time switch and its name.
        // For example, "2 1 0 Old gate" has the name shown and the time hidden, and the first
        // row's expected set carries those same switches back.
        const char *channelLine; // the simulator's channel 2 before the rename
        const char *newName;
        const char *expectedSet;
        // The number of channel-list reads expected: the first read plus one for each read that
        // still shows the old name.
        int reads;
    } rows[] = {
        { "at once",
          {},
          "channel 2 1 0 Old gate",
          "Front door",
          "setOSDSetting&chnnl=2&name=Front door&isEnableChName=1&isEnableTimeDisplay=0",
          1 },
        { "after three more reads",
          { "rename-late:3" },
          "channel 2 0 1 Old gate",
          "Yard <east>",
          "setOSDSetting&chnnl=2&name=Yard <east>&isEnableChName=0&isEnableTimeDisplay=1",
          4 },
        // The recorder answers with "e" and a combining acute: the same text.
        { "decomposed",
          { "rename-nfd" },
          "channel 2 1 1 Old gate",
          "Caf\u00e9 S\u00fcd",
          "setOSDSetting&chnnl=2&name=Caf\u00e9 S\u00fcd&isEnableChName=1&isEnableTimeDisplay=1",
          1 },
        // Switches the recorder leaves out go back as name off, time on.
        { "absent switches",
          { "osd-name-switch:absent", "osd-time-switch:absent" },
          "channel 2 1 0 Old gate",
          "Porch",
          "setOSDSetting&chnnl=2&name=Porch&isEnableChName=0&isEnableTimeDisplay=1",
          1 },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f(row.faults);
        // The simulator's channel 2 is set before the rename, so the rename's first OSD read finds
        // these switches and this name.
        f.set(QString::fromUtf8(row.channelLine));
        // The simulator compares the set it receives with this exact command. expectNoViolations
        // at the end confirms that it found no mismatch.
        f.set(QStringLiteral("expect-set ") + QString::fromUtf8(row.expectedSet));
        runTask(f.session->renameChannel(2, QString::fromUtf8(row.newName)));
        // However many reads the rename needs, it reads the OSD once to learn the switches and
        // sends exactly one set.
        EXPECT_EQ(f.stat("osd-get"), 1);
        EXPECT_EQ(f.stat("osd-set"), 1);
        EXPECT_EQ(f.stat("ipc-list"), row.reads);
        // Reads and pauses alternate, and there is no pause after the read that shows the name.
        // With rename-late:3 there are 4 reads and 3 pauses, and with one read the list of pauses
        // is empty.
        EXPECT_EQ(f.clock.pauses, std::vector<std::chrono::milliseconds>(row.reads - 1, 1000ms));
        f.peer.expectNoViolations();
    }
}

TEST(NVRSessionChannels, RenameThatNeverShowsFailsAfterTenReadsWithTheNameStillReported)
{
    Fixture f({ QStringLiteral("rename-never") });
    f.set(QStringLiteral("channel 0 1 1 Garage \u201cnorth\u201d"));
    // The fault never lets the name show, so the rename gives up after its read limit.
    const ControlError e = failureOf<ControlError>(f.session->renameChannel(0, QStringLiteral("Driveway")));
    EXPECT_EQ(e.kind(), ControlKind::renameNotApplied);
    // The error quotes the name from the last read as it stands, with its own curly quotes left
    // inside the outer ones.
    EXPECT_EQ(e.userText(),
              QStringLiteral("The NVR didn't accept the new name; the channel is still called "
                             "\u201cGarage \u201cnorth\u201d\u201d. This camera may not support "
                             "being renamed through the NVR."));
    EXPECT_EQ(f.stat("ipc-list"), 10);
    // Ten reads leave nine 1000 ms gaps between them, and none of the gaps really took time.
    EXPECT_EQ(f.clock.pauses, std::vector<std::chrono::milliseconds>(9, 1000ms));
    // The session goes on.
    EXPECT_EQ(runTask(f.session->cameraInfo(0)).fields.value(QStringLiteral("devName")),
              QStringLiteral("Garage \u201cnorth\u201d"));
    f.peer.expectNoViolations();
}

TEST(NVRSessionChannels, RenameEndsAtACancelledPause)
{
    Fixture f({ QStringLiteral("rename-never") });
    auto cancellation = std::make_shared<Cancellation>();
    f.clock.cancel = cancellation;
    // The third pause cancels. This gives read 1, pause 1, read 2, pause 2, read 3 and then the
    // cancelled pause, which makes the 3 channel-list reads checked below.
    f.clock.cancelAtPause = 3;
    // Channel 1 is not set by the test, so the simulator's default state for it is used. Only the
    // cancellation decides the outcome.
    EXPECT_THROW(runTask(f.session->renameChannel(1, QStringLiteral("Shed"), cancellation)), Cancelled);
    EXPECT_EQ(f.stat("ipc-list"), 3);
    f.peer.expectNoViolations();
}

TEST(NVRSessionChannels, RenameRefusesWhatTheBuilderRefusesBeforeDrawingANumber)
{
    const struct
    {
        const char *name;
        QStringList faults;
        const char *newName;
    } rows[] = {
        { "ampersand", {}, "a&b" },
        { "equals", {}, "a=b" },
        { "line break", {}, "a\nb" },
        { "empty", {}, "" },
        { "64 bytes", {}, "0123456789012345678901234567890123456789012345678901234567890123" },
        { "a name switch of 2", { "osd-name-switch:2" }, "Fine name" },
        { "a time switch of 2", { "osd-time-switch:2" }, "Fine name" },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f(row.faults);
        // The counter is read before the rename, so the one number drawn for the switch read can
        // be checked.
        const std::uint8_t before = f.session->nextCorrelation();
        const ControlError e
            = failureOf<ControlError>(f.session->renameChannel(3, QString::fromUtf8(row.newName)));
        EXPECT_EQ(e.kind(), ControlKind::invalidChannelName);
        EXPECT_EQ(e.userText(), QStringLiteral("That name can't be sent to the NVR (avoid & = % + ? #)."));
        EXPECT_EQ(f.session->nextCorrelation(), before + 1); // only the read drew one
        // Every refusal happens before a set goes out.
        EXPECT_EQ(f.stat("osd-set"), 0);
        f.peer.expectNoViolations();
    }
}

TEST(NVRSessionChannels, OverlayReadsBothSwitchesOrNone)
{
    const struct
    {
        const char *name;
        QStringList faults;
        const char *channelLine;
        // nullopt means overlay() reports no settings at all, not settings with both switches off.
        std::optional<OverlaySettings> overlay;
    } rows[] = {
        { "both on", {}, "channel 4 1 1 Cam", OverlaySettings { true, true } },
        { "time only", {}, "channel 4 0 1 Cam", OverlaySettings { false, true } },
        { "name switch absent",
          { "osd-name-switch:absent" },
          "channel 4 1 1 Cam",
          OverlaySettings { false, true } },
        { "time switch 2 is off",
          { "osd-time-switch:2" },
          "channel 4 1 1 Cam",
          OverlaySettings { true, false } },
        { "no switches",
          { "osd-name-switch:absent", "osd-time-switch:absent" },
          "channel 4 1 1 Cam",
          std::nullopt },
        { "result -1", { "osd-result:-1" }, "channel 4 1 1 Cam", std::nullopt },
        { "no result", { "osd-result:absent" }, "channel 4 1 1 Cam", std::nullopt },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f(row.faults);
        f.set(QString::fromUtf8(row.channelLine));
        EXPECT_EQ(runTask(f.session->overlay(4)), row.overlay);
        f.peer.expectNoViolations();
    }
}

TEST(NVRSessionChannels, SetOverlayKeepsTheNameAndReadsBackOnce)
{
    const struct
    {
        const char *name;
        QStringList faults;
        std::optional<ControlKind> failure;
        // A null entry marks a row that sets no expectation, because the session must not send any
        // set.
        const char *expectedSet; // nothing when no set may go out
    } rows[] = {
        { "applied",
          {},
          std::nullopt,
          "setOSDSetting&chnnl=5&name=Back yard&isEnableChName=0&isEnableTimeDisplay=1" },
        { "ignored",
          { "osd-ignore" },
          ControlKind::overlayNotApplied,
          "setOSDSetting&chnnl=5&name=Back yard&isEnableChName=0&isEnableTimeDisplay=1" },
        { "read-back gives none",
          { "osd-result:-1" },
          ControlKind::overlayNotApplied,
          "setOSDSetting&chnnl=5&name=Back yard&isEnableChName=0&isEnableTimeDisplay=1" },
        { "no name to send back", { "osd-no-name" }, ControlKind::invalidChannelName, nullptr },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f(row.faults);
        // The channel starts with the name on and the time off. The wanted settings flip both
        // switches, so an applied set is visible on read-back.
        f.set(QStringLiteral("channel 5 1 0 Back yard"));
        if (row.expectedSet)
            f.set(QStringLiteral("expect-set ") + QString::fromUtf8(row.expectedSet));
        const OverlaySettings wanted { false, true };
        if (row.failure) {
            const ControlError e = failureOf<ControlError>(f.session->setOverlay(wanted, 5));
            EXPECT_EQ(e.kind(), *row.failure);
            if (e.kind() == ControlKind::overlayNotApplied) {
                EXPECT_EQ(e.userText(), QStringLiteral("The NVR didn't change the on-screen display."));
            }
        } else {
            runTask(f.session->setOverlay(wanted, 5));
            EXPECT_EQ(runTask(f.session->overlay(5)), wanted);
        }
        EXPECT_EQ(f.stat("osd-set"), row.expectedSet ? 1 : 0);
        // Every set is preceded by one read, which supplies the name to send back, and followed by
        // one read-back. On success the test's own overlay() call makes 3 reads, a failed
        // read-back leaves 2, and a refusal for a missing name stops after the first read.
        EXPECT_EQ(f.stat("osd-get"), row.expectedSet ? (row.failure ? 2 : 3) : 1);
        f.peer.expectNoViolations();
    }
}

TEST(NVRSessionChannels, ChannelListCountsEveryFrameAndEndsByItsAnswers)
{
    struct Row
    {
        const char *name;
        QStringList faults;
        std::optional<ControlKind> failure;
        std::uint32_t status = 0;
        std::uint32_t count = 0;
        int nodes = 0;
        bool completed = false;
    };
    // Failure rows leave status, count, nodes and completed at their zero defaults, and the test
    // does not check them.
    const Row rows[] = {
        { "four channels", {}, std::nullopt, 0, 4, 4, true },
        { "no start: the count is the nodes",
          { "series-no-start", "series-nodes:3" },
          std::nullopt,
          0,
          3,
          3,
          true },
        { "status 5 ends at once", { "series-status:5", "series-nodes:2" }, std::nullopt, 5, 2, 0, false },
        { "a 12-byte start", { "series-start-len:12" }, ControlKind::responseTimedOut },
        { "a 7-byte start", { "series-start-len:7" }, ControlKind::responseTimedOut },
        { "exactly 4,096 frames", { "series-nodes:4094" }, std::nullopt, 0, 4094, 4094, true },
        { "unrelated frames count",
          { "series-nodes:4000", "series-unrelated:94" },
          std::nullopt,
          0,
          4000,
          4000,
          true },
        { "4,097 frames", { "series-nodes:4095" }, ControlKind::seriesExceededFrameLimit },
        { "one unrelated frame too many",
          { "series-nodes:4000", "series-unrelated:95" },
          ControlKind::seriesExceededFrameLimit },
        { "nodes past 64 MiB in all", { "huge-answer:65" }, ControlKind::seriesExceededFrameLimit },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f(row.faults);
        if (row.failure) {
            EXPECT_EQ(failureOf<ControlError>(f.session->enumerateCameras()).kind(), *row.failure);
        } else {
            // A guard against a hang only: thousands of frames from the simulator take a while on
            // a loaded machine.
            const NVRControlQuerying::SeriesSummary summary = runTask(f.session->enumerateCameras(), 120s);
            EXPECT_EQ(summary.status, row.status);
            EXPECT_EQ(summary.count, row.count);
            EXPECT_EQ(summary.nodes.size(), row.nodes);
            EXPECT_EQ(summary.completed, row.completed);
            if (row.nodes == 4) {
                // The simulator's nodes: the index, then the channel's name.
                EXPECT_EQ(summary.nodes[1].mid(4).split('\0').first(), QByteArray("Camera 2"));
            }
        }
        // Exactly one series request is made, including for failures, so a failed series is not
        // retried within the call.
        EXPECT_EQ(f.stat("series"), 1);
        f.peer.expectNoViolations();
    }
}

TEST(NVRSessionChannels, TheRecordersClockAndDayMaskReadIntoItsZoneAndDays)
{
    const struct
    {
        const char *name;
        QStringList faults;
        // This is the expected UTC offset, in seconds, of the returned zone. The time-zone fault
        // carries the recorder's field, whose sign is opposite to the row's UTC offset: -28800 for
        // UTC+8.
        int offset;
    } rows[] = {
        { "UTC+8, clock fields 8 h ahead", { "clock-ahead:28800", "time-zone:-28800" }, 0 },
        { "UTC+8, clock on UTC", { "time-zone:-28800" }, 28800 },
        { "UTC+1 in summer, 2 h ahead, long spellings",
          { "clock-ahead:7200", "time-zone:-3600", "is-dst:1", "dst:60", "clock-spelling:long" },
          0 },
        { "without sec no shift", { "clock-ahead:7200", "time-zone:-3600", "clock-no-sec" }, 3600 },
        { "3 minutes fast", { "clock-ahead:180", "time-zone:-19800" }, 19800 },
        { "a quarter fast", { "clock-ahead:900", "time-zone:0" }, -900 },
        { "rec-day mask", { "rec-day-mask:1879048192", "time-zone:0" }, 0 },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        FoscamNVRPeer peer(row.faults);
        // A plain connection on the real clock is enough here, because nothing in this test pauses
        // for a rename.
        auto connection = runTask(NVRControlConnection::open(
            kLoopback, peer.port(), QStringLiteral("admin"), QStringLiteral("secret"),
            NVRWire::OpenContext { &Clock::system(), &keypairs(), &NVRExchangeCoordinator::shared() }));
        const NVRControlCodec::Response time = runTask(connection->systemTime());
        const QTimeZone zone = NVRFeatureCodec::recordingTimeZone(time.fields, Clock::system().wallNow());
        EXPECT_EQ(zone.offsetFromUtc(QDateTime::currentDateTimeUtc()), row.offset);
        // The zone is a fixed offset with no daylight time, even when the recorder reports summer
        // time.
        EXPECT_FALSE(zone.hasDaylightTime());

        const NVRControlCodec::Response days
            = runTask(connection->query(QStringLiteral("getSearchRecDay&year=2024&month=2")));
        const auto mask = NVRFeatureCodec::integerField(days.fields.value(QStringLiteral("recRet")));
        ASSERT_TRUE(mask.has_value());
        EXPECT_EQ(NVRFeatureCodec::recordingDays(std::uint32_t(*mask), 2024, 2),
                  *mask == 0x70000000 ? QList<int> { 29 } : QList<int> {});
        // The connection is released before the peer goes out of scope at the end of the loop
        // body.
        connection->release();
        peer.expectNoViolations();
    }
}

// Clocks of cameras behind a Foscam NVR: set through the recorder's forwarding, one control
// session at a time in the whole process, against the recorder simulator over real sockets.
#include "Devices/FoscamNVRChannelClock.h"
#include "Base/SerialGate.h"
#include "Devices/ClockSyncRunner.h"
#include "Model/CameraManagementError.h"
#include "Protocols/NVR/FoscamNVRPeer.h"
#include "Protocols/NVR/NVRControlSession.h"
#include "support/RunTask.h"
#include "support/TestSupport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <memory>

using namespace daze;
using namespace daze::test;

namespace {

const QString kHost = QStringLiteral("127.0.0.1");
const QString kUser = QStringLiteral("admin");
const QString kPassword = QStringLiteral("secret");

// Every date handed to the clocks: far from the simulator's host time, so what is written
// shows the date given plus the time the clock waited for its turn.
QDateTime fixedDate(int month)
{
    return QDateTime(QDate(2024, month, 15), QTime(10, 0), QTimeZone::utc());
}

QList<qint64> numbers(const QString &csv)
{
    QList<qint64> out;
    for (const QString &part : csv.split(u',', Qt::SkipEmptyParts))
        out << part.toLongLong();
    return out;
}

// The forwarded texts the simulator received, in order.
QStringList forwardedTexts(FoscamNVRPeer &peer, int count)
{
    QStringList texts;
    for (int i = 0; i < count; ++i) {
        const auto line = peer.waitForLog(QStringLiteral("{\"event\": \"forward\""));
        if (!line)
            break;
        texts << QJsonDocument::fromJson(line->toUtf8()).object().value(QStringLiteral("text")).toString();
    }
    return texts;
}

// The session closes before syncClock returns; the simulator notices the closed sockets a
// moment later.
bool sessionsAllClosed(FoscamNVRPeer &peer)
{
    return waitUntil([&] {
        return peer.ask(QStringLiteral("sessions"), QStringLiteral("SESSIONS"), QStringLiteral("open"))
            == QStringLiteral("0");
    });
}

// The application's connector for a camera behind the recorder, in short.
QCoro::Task<std::unique_ptr<CameraManaging>> connectChannel(quint16 port, int channel)
{
    co_return std::make_unique<FoscamNVRChannelClock>(kHost, port, kUser, kPassword, channel);
}

quint16 portWithNobodyListening()
{
    QTcpServer server;
    EXPECT_TRUE(server.listen(QHostAddress::LocalHost));
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

// A closed session's heartbeat and answer time-outs end on the next turns of the event loop:
// let them, before the next test, so LeakSanitizer sees none.
class SettleAfterChannelClockTests : public ::testing::EmptyTestEventListener
{
    void OnTestEnd(const ::testing::TestInfo &info) override
    {
        if (QByteArray(info.test_suite_name()) == "FoscamNVRChannelClock")
            spinFor(20ms);
    }
};
const bool kSettleInstalled = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new SettleAfterChannelClockTests);
    return true;
}();

} // namespace

TEST(FoscamNVRChannelClock, EverythingButTheClockIsRefusedAtOnce)
{
    FoscamNVRChannelClock clock(kHost, portWithNobodyListening(), kUser, kPassword, 2);
    EXPECT_EQ(clock.vendor(), CameraVendor::foscam);
    const auto refused = [](auto task) {
        try {
            runTask(std::move(task), 1s);
        } catch (const CameraManagementError &e) {
            return e.kind() == CameraManagementError::Kind::notSupported;
        }
        return false;
    };
    EXPECT_TRUE(refused(clock.detect()));
    EXPECT_TRUE(refused(clock.rename(QStringLiteral("Porch"))));
    EXPECT_TRUE(refused(clock.setOverlay(OverlaySettings {})));
    EXPECT_EQ(runTask(clock.overlay(), 1s), std::nullopt);
    EXPECT_EQ(FoscamNVRChannelClock::gate().pending(), 0);

    EXPECT_EQ(FoscamNVRChannelClock::commandText(QStringLiteral("getSystemTime"), {}),
              QStringLiteral("getSystemTime"));
    EXPECT_EQ(FoscamNVRChannelClock::commandText(QStringLiteral("setSystemTime"),
                                                 { { QStringLiteral("timeZone"), QStringLiteral("-3600") },
                                                   { QStringLiteral("ntpServer"), QString() },
                                                   { QStringLiteral("sec"), QStringLiteral("7") } }),
              QStringLiteral("setSystemTime&timeZone=-3600&ntpServer=&sec=7"));
}

TEST(FoscamNVRChannelClock, SetsOneChannelsClockThroughTheRecorderAndClosesTheSession)
{
    FoscamNVRPeer peer({ QStringLiteral("one-session") });
    FoscamNVRChannelClock clock(kHost, peer.port(), kUser, kPassword, 3);
    // Berlin in July: zone -3600, daylight saving on, bias 60; the camera applies its zone to
    // the UTC fields, so the first write takes.
    const ClockSyncReport report
        = runTask(clock.syncClock(fixedDate(7), QTimeZone(QByteArrayLiteral("Europe/Berlin"))));
    EXPECT_TRUE(report.after.startsWith(QStringLiteral("2024-07-15 12:0"))) << report.after.toStdString();
    EXPECT_FALSE(report.before.startsWith(QStringLiteral("2024-07-15"))) << report.before.toStdString();

    const QStringList texts = forwardedTexts(peer, 3);
    ASSERT_EQ(texts.size(), 3);
    EXPECT_EQ(texts[0], QStringLiteral("getSystemTime"));
    EXPECT_TRUE(
        texts[1].startsWith(QStringLiteral("setSystemTime&timeSource=0&ntpServer=pool.ntp.org&dateFormat=2&"
                                           "timeFormat=0&timeZone=-3600&isDst=1&dst=60&year=2024&mon=7&"
                                           "day=15&hour=10&min=0&minute=0&sec=")))
        << texts[1].toStdString();
    EXPECT_EQ(texts[2], QStringLiteral("getSystemTime"));

    EXPECT_EQ(
        peer.ask(QStringLiteral("clock-writes"), QStringLiteral("CLOCKWRITES"), QStringLiteral("cameras")),
        QStringLiteral("3"));
    EXPECT_TRUE(sessionsAllClosed(peer));
    EXPECT_EQ(peer.ask(QStringLiteral("sessions"), QStringLiteral("SESSIONS"), QStringLiteral("total")),
              QStringLiteral("1"));
    peer.expectNoViolations();
}

TEST(FoscamNVRChannelClock, TenChannelsTakeTurnsWithOneSessionEachWrittenAtItsOwnTurn)
{
    // Every opening takes at least this long, so each turn starts measurably later.
    constexpr int kOpenDelayMs = 500;
    FoscamNVRPeer peer(
        { QStringLiteral("one-session"), QStringLiteral("open-delay:%1@CTRL").arg(kOpenDelayMs) });
    QList<CameraConfig> cameras;
    QHash<QUuid, int> channels;
    for (int i = 0; i < 10; ++i) {
        CameraConfig camera;
        camera.id = QUuid::createUuid();
        camera.name = QStringLiteral("Channel %1").arg(i);
        camera.host = kHost;
        camera.port = peer.port();
        cameras << camera;
        channels.insert(camera.id, i);
    }
    CameraManagementConnector connect
        = [channels](CameraConfig camera) { return connectChannel(camera.port, channels.value(camera.id)); };
    ClockSyncRunner runner;
    const QDateTime date = fixedDate(1);
    runTask(runner.run(
                cameras, QTimeZone(QByteArrayLiteral("Europe/Berlin")), [date] { return date; }, connect),
            120s);

    for (const CameraConfig &camera : cameras) {
        const ClockSyncRunner::Status status = runner.statuses().value(camera.id);
        const auto *done = std::get_if<ClockSyncRunner::Done>(&status);
        ASSERT_NE(done, nullptr) << camera.name.toStdString();
        EXPECT_TRUE(done->report.after.startsWith(QStringLiteral("2024-01-15 11:")))
            << done->report.after.toStdString();
    }

    // One write per channel (the camera took the UTC fields), in the order of their turns.
    const QString order
        = peer.ask(QStringLiteral("clock-writes"), QStringLiteral("CLOCKWRITES"), QStringLiteral("cameras"));
    QList<qint64> written = numbers(
        peer.ask(QStringLiteral("clock-writes"), QStringLiteral("CLOCKWRITES"), QStringLiteral("seconds")));
    QList<qint64> sorted = numbers(order);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, QList<qint64>({ 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 })) << order.toStdString();
    ASSERT_EQ(written.size(), 10);
    // Turn k waited for k openings before it and its own: lower bounds only, so a slow machine
    // cannot fail it.
    const qint64 base = date.toSecsSinceEpoch();
    for (int k = 0; k < written.size(); ++k) {
        EXPECT_GE(written[k] - base, (k + 1) * kOpenDelayMs / 1000) << "turn " << k;
        if (k > 0)
            EXPECT_GE(written[k], written[k - 1]) << "turn " << k;
    }
    EXPECT_GE(written.last() - written.first(), 9 * kOpenDelayMs / 1000);

    EXPECT_TRUE(sessionsAllClosed(peer));
    EXPECT_EQ(peer.ask(QStringLiteral("sessions"), QStringLiteral("SESSIONS"), QStringLiteral("max")),
              QStringLiteral("1"));
    EXPECT_EQ(peer.ask(QStringLiteral("sessions"), QStringLiteral("SESSIONS"), QStringLiteral("total")),
              QStringLiteral("10"));
    peer.expectNoViolations();
}

namespace {

struct Outcome
{
    int channel = -1;
    QString failure;
    int pendingAtEnd = -1; // operations still queued at the gate when this one was answered
};

QCoro::Task<> syncAndNote(FoscamNVRChannelClock *clock, QDateTime date, QList<Outcome> *outcomes)
{
    Outcome outcome { clock->channel() };
    try {
        co_await clock->syncClock(date, QTimeZone::utc());
    } catch (const Error &e) {
        outcome.failure = e.userText();
    }
    outcome.pendingAtEnd = FoscamNVRChannelClock::gate().pending();
    outcomes->append(outcome);
}

} // namespace

TEST(FoscamNVRChannelClock, AnUnreachableRecorderFailsItsChannelsOneAfterAnother)
{
    const quint16 port = portWithNobodyListening();
    std::vector<std::unique_ptr<FoscamNVRChannelClock>> clocks;
    for (int i = 0; i < 3; ++i)
        clocks.push_back(std::make_unique<FoscamNVRChannelClock>(kHost, port, kUser, kPassword, i));
    QList<Outcome> outcomes;
    std::vector<QCoro::Task<>> tasks;
    for (const auto &clock : clocks)
        tasks.push_back(syncAndNote(clock.get(), fixedDate(1), &outcomes));
    EXPECT_EQ(FoscamNVRChannelClock::gate().pending(), 3);
    for (auto &task : tasks)
        runTask(std::move(task));

    ASSERT_EQ(outcomes.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(outcomes[i].channel, i);
        EXPECT_FALSE(outcomes[i].failure.isEmpty());
        EXPECT_EQ(outcomes[i].failure, outcomes[0].failure);
        // Each failed while the ones behind it were still waiting their turn.
        EXPECT_EQ(outcomes[i].pendingAtEnd, 2 - i);
    }
}

TEST(FoscamNVRChannelClock, ARefusedClockReadingOrAnUnsendableValueWritesNothing)
{
    struct Row
    {
        const char *fault;
        std::function<bool(const std::exception &)> expected;
    };
    const std::vector<Row> rows {
        { "fwd-time-result:-2@CGI",
          [](const std::exception &e) {
              const auto *error = dynamic_cast<const CameraManagementError *>(&e);
              return error && *error == CameraManagementError::authenticationFailed(CameraVendor::foscam);
          } },
        { "fwd-time-result:1@CGI",
          [](const std::exception &e) {
              const auto *error = dynamic_cast<const CameraManagementError *>(&e);
              return error
                  && *error
                  == CameraManagementError::rejected(CameraVendor::foscam,
                                                     QStringLiteral("getSystemTime: result 1"));
          } },
        // An NTP server outside the forwarding allowlist: refused before anything is sent.
        { "cam-ntp:ntp/server@CGI",
          [](const std::exception &e) {
              const auto *error = dynamic_cast<const NVRControlSession::ControlError *>(&e);
              return error && error->kind() == NVRControlSession::ControlError::Kind::queryNotInAllowlist
                  && error->userText().startsWith(QStringLiteral("Query not allowed: setSystemTime&"))
                  && error->userText().contains(QStringLiteral("ntpServer=ntp/server&"));
          } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.fault);
        FoscamNVRPeer peer({ QStringLiteral("one-session"), QString::fromUtf8(row.fault) });
        FoscamNVRChannelClock clock(kHost, peer.port(), kUser, kPassword, 5);
        bool matched = false;
        try {
            runTask(clock.syncClock(fixedDate(1), QTimeZone::utc()));
        } catch (const std::exception &e) {
            matched = row.expected(e);
            EXPECT_TRUE(matched) << e.what();
        }
        EXPECT_TRUE(matched);
        EXPECT_EQ(
            peer.ask(QStringLiteral("clock-writes"), QStringLiteral("CLOCKWRITES"), QStringLiteral("count")),
            QStringLiteral("0"));
        EXPECT_TRUE(sessionsAllClosed(peer));
        EXPECT_EQ(FoscamNVRChannelClock::gate().pending(), 0);
        peer.expectNoViolations();
    }
}

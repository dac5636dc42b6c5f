// The desktop notification poster against a recording notification server
// (tests/peers/notification_server.py), and where no server exists, each on a bus of the test's
// own (so tests running side by side never answer each other's posts).
#include "App/SystemDetectionNotifier.h"
#include "App/DetectionMonitor.h"
#include "Storage/MemoryKeyValueStore.h"
#include "support/PrivateBus.h"
#include "support/TestClocks.h"
#include "support/TestSupport.h"

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace daze;
using namespace std::chrono_literals;

namespace {

const QUuid kPorch = QUuid::fromString(QStringLiteral("{11111111-2222-3333-4444-555555555555}"));

class SystemDetectionNotifierTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_bus.isValid());
        ASSERT_TRUE(m_server.start(test::systemPython(),
                                   { test::peerScript(QStringLiteral("notification_server.py")),
                                     QStringLiteral("--address"), m_bus.address() }))
            << m_server.errorOutput().toStdString();
        m_notifier = std::make_shared<SystemDetectionNotifier>(&m_monitor, m_bus.connection());
    }
    void TearDown() override
    {
        m_notifier.reset();
        m_server.stop();
    }

    // The server's next line beginning with `prefix`, while the event loop runs (the poster's
    // calls go out from it).
    std::optional<QString> awaitLine(const QString &prefix, std::chrono::milliseconds timeout = 10s)
    {
        QElapsedTimer waited;
        waited.start();
        do {
            if (auto line = m_server.waitForLine(prefix, 5ms))
                return line;
            test::spinFor(5ms);
        } while (waited.elapsed() < timeout.count());
        return std::nullopt;
    }
    // The next call the server recorded.
    QJsonObject nextCall(const QString &method)
    {
        const auto line = awaitLine(QStringLiteral("{\"call\": \"%1\"").arg(method));
        EXPECT_TRUE(line) << method.toStdString();
        return line ? QJsonDocument::fromJson(line->toUtf8()).object() : QJsonObject();
    }
    void control(const QByteArray &json)
    {
        m_server.process().write(json + '\n');
        ASSERT_TRUE(m_server.waitForLine(QStringLiteral("OK")));
    }

    test::PrivateBus m_bus;
    test::PeerProcess m_server;
    DetectionMonitor m_monitor { std::make_shared<MemoryKeyValueStore>() };
    std::shared_ptr<SystemDetectionNotifier> m_notifier;
};

TEST_F(SystemDetectionNotifierTest, PostsWithTheActionHintsAndReplacementAndAsksOnce)
{
    const QDateTime start = QDateTime::fromMSecsSinceEpoch(1'714'564'800'250, Qt::UTC);
    m_notifier->post(QStringLiteral("nvr|8443|7"), QStringLiteral("Porch <b>: person"),
                     QStringLiteral("Detected at 1<2 & 3"), kPorch, start);
    EXPECT_TRUE(m_notifier->asked());
    nextCall(QStringLiteral("GetCapabilities"));
    QJsonObject notify = nextCall(QStringLiteral("Notify"));
    EXPECT_EQ(notify.value("app_name").toString(), QStringLiteral("Lumora-DAZE"));
    EXPECT_EQ(notify.value("replaces_id").toInt(), 0);
    EXPECT_EQ(notify.value("summary").toString(), QStringLiteral("Porch <b>: person")); // plain text
    EXPECT_EQ(notify.value("body").toString(), QStringLiteral("Detected at 1&lt;2 &amp; 3"));
    EXPECT_EQ(notify.value("actions").toArray(), (QJsonArray { "default", "Open Recording" }));
    EXPECT_EQ(notify.value("hints").toObject().value("desktop-entry").toString(),
              QStringLiteral("com.lumora.daze"));
    EXPECT_EQ(notify.value("expire_timeout").toInt(), -1);
    const int first = notify.value("id").toInt();
    ASSERT_TRUE(test::waitUntil([&] { return m_notifier->finishedPosts() == 1; }));

    // The same event again replaces its bubble; the capabilities are known now ("sound").
    m_notifier->post(QStringLiteral("nvr|8443|7"), QStringLiteral("Porch: person"), QStringLiteral("b"),
                     kPorch, start);
    notify = nextCall(QStringLiteral("Notify"));
    EXPECT_EQ(notify.value("replaces_id").toInt(), first);
    EXPECT_EQ(notify.value("hints").toObject().value("sound-name").toString(),
              QStringLiteral("message-new-instant"));
    ASSERT_TRUE(test::waitUntil([&] { return m_notifier->finishedPosts() == 2; }));

    // A click from the server opens the recording at the start, to the millisecond.
    control(QByteArray("{\"action\": [") + QByteArray::number(first) + ", \"default\"]}");
    ASSERT_TRUE(test::waitUntil([&] { return m_monitor.openRequest().has_value(); }));
    EXPECT_EQ(*m_monitor.openRequest(), (DetectionMonitor::OpenRequest { kPorch, start }));
}

// The first post waits for the capabilities, so even it has its sound; a server slow to answer
// delays it by the bound only (on the test's clock), and the later posts have the sound once
// the answer came.
TEST_F(SystemDetectionNotifierTest, TheFirstPostWaitsBoundedForTheCapabilities)
{
    m_notifier->post(QStringLiteral("nvr|8443|1"), QStringLiteral("t"), QStringLiteral("b"), kPorch,
                     QDateTime::currentDateTimeUtc());
    EXPECT_EQ(nextCall(QStringLiteral("Notify")).value("hints").toObject().value("sound-name").toString(),
              QStringLiteral("message-new-instant"));

    test::VirtualClock clock;
    auto slow = std::make_shared<SystemDetectionNotifier>(&m_monitor, m_bus.connection(), clock);
    control(R"({"hold": ["GetCapabilities"]})");
    slow->post(QStringLiteral("nvr|8443|2"), QStringLiteral("t"), QStringLiteral("b"), kPorch,
               QDateTime::currentDateTimeUtc());
    ASSERT_TRUE(awaitLine(QStringLiteral("HELD GetCapabilities 1")));
    EXPECT_EQ(slow->waiting(), 1);
    clock.advance(std::chrono::duration<double>(SystemDetectionNotifier::kCapabilitiesWait).count());
    EXPECT_FALSE(nextCall(QStringLiteral("Notify")).value("hints").toObject().contains("sound-name"));

    control(R"({"hold": []})");
    ASSERT_TRUE(test::waitUntil([&] { return slow->finishedPosts() == 1 && slow->knowsCapabilities(); }));
    slow->post(QStringLiteral("nvr|8443|3"), QStringLiteral("t"), QStringLiteral("b"), kPorch,
               QDateTime::currentDateTimeUtc());
    EXPECT_EQ(nextCall(QStringLiteral("Notify")).value("hints").toObject().value("sound-name").toString(),
              QStringLiteral("message-new-instant"));
}

// A server that does not keep up holds at most a few calls; what waits behind them is kept per
// notification (the latest content wins) and sent as calls come back.
TEST_F(SystemDetectionNotifierTest, AFewCallsInFlightAndTheLatestContentPerNotification)
{
    m_notifier->post(QStringLiteral("k|0"), QStringLiteral("t"), QStringLiteral("b"), kPorch,
                     QDateTime::currentDateTimeUtc());
    ASSERT_TRUE(test::waitUntil([&] { return m_notifier->finishedPosts() == 1; }));

    control(R"({"hold": ["Notify"]})");
    for (int i = 1; i <= 20; ++i)
        m_notifier->post(QStringLiteral("k|%1").arg(i % 10), QStringLiteral("t"),
                         QStringLiteral("body %1").arg(i), kPorch, QDateTime::currentDateTimeUtc());
    // Four in flight (k|1 to k|4); behind them each id once, k|1 to k|4 again among them.
    EXPECT_EQ(m_notifier->inFlight(), SystemDetectionNotifier::kMaxInFlight);
    EXPECT_EQ(m_notifier->waiting(), 10);

    // The server holds every call until told: a fifth call in flight would be held too.
    QStringList seen;
    const auto seenUntil = [&](const QString &prefix) {
        while (const auto line = awaitLine(QString())) {
            seen.append(*line);
            if (line->startsWith(prefix))
                return true;
        }
        return false;
    };
    ASSERT_TRUE(seenUntil(QStringLiteral("HELD Notify %1").arg(SystemDetectionNotifier::kMaxInFlight)));
    m_server.process().write("{\"hold\": []}\n");
    ASSERT_TRUE(seenUntil(QStringLiteral("OK")));
    ASSERT_TRUE(test::waitUntil([&] { return m_notifier->finishedPosts() == 1 + 4 + 10; }));
    while (const auto line = awaitLine(QString(), 200ms))
        seen.append(*line);
    QStringList held, bodies;
    for (const QString &line : std::as_const(seen)) {
        if (line.startsWith(QStringLiteral("HELD")))
            held.append(line);
        else if (line.startsWith(QStringLiteral("{\"call\": \"Notify\"")))
            bodies.append(QJsonDocument::fromJson(line.toUtf8()).object().value("body").toString());
        EXPECT_FALSE(line.startsWith(QStringLiteral("ERROR"))) << line.toStdString();
    }
    EXPECT_EQ(held, (QStringList { "HELD Notify 1", "HELD Notify 2", "HELD Notify 3", "HELD Notify 4" }));
    ASSERT_EQ(bodies.size(), 4 + 10);
    EXPECT_EQ(bodies.mid(0, 4), (QStringList { "body 1", "body 2", "body 3", "body 4" }));
    EXPECT_EQ(bodies.mid(4, 6),
              (QStringList { "body 15", "body 16", "body 17", "body 18", "body 19", "body 20" }));
    EXPECT_EQ(QSet<QString>(bodies.begin() + 10, bodies.end()),
              (QSet<QString> { "body 11", "body 12", "body 13", "body 14" }));
}

TEST_F(SystemDetectionNotifierTest, OnlyTheOwnersSignalsForOurIdsAreClicks)
{
    m_notifier->post(QStringLiteral("nvr|8443|1"), QStringLiteral("t"), QStringLiteral("b"), kPorch,
                     QDateTime::currentDateTimeUtc());
    const int id = nextCall(QStringLiteral("Notify")).value("id").toInt();
    ASSERT_TRUE(test::waitUntil([&] { return m_notifier->finishedPosts() == 1; }));

    control(QByteArray("{\"forge\": [") + QByteArray::number(id) + ", \"default\"]}");
    control(QByteArray("{\"action\": [") + QByteArray::number(id + 100) + ", \"default\"]}");
    // Closed: forgotten, so a late click on it does nothing either.
    control(QByteArray("{\"closed\": [") + QByteArray::number(id) + ", 2]}");
    ASSERT_TRUE(test::waitUntil([&] { return m_notifier->remembered() == 0; }));
    control(QByteArray("{\"action\": [") + QByteArray::number(id) + ", \"default\"]}");
    test::spinFor(100ms);
    EXPECT_FALSE(m_monitor.openRequest().has_value());
}

TEST_F(SystemDetectionNotifierTest, TheActivationTokenOfTheClickIsHandedToQtBeforeTheOpenRequest)
{
    qunsetenv("XDG_ACTIVATION_TOKEN");
    m_notifier->post(QStringLiteral("nvr|8443|2"), QStringLiteral("t"), QStringLiteral("b"), kPorch,
                     QDateTime::currentDateTimeUtc());
    const QByteArray id = QByteArray::number(nextCall(QStringLiteral("Notify")).value("id").toInt());
    ASSERT_TRUE(test::waitUntil([&] { return m_notifier->finishedPosts() == 1; }));
    QByteArray tokenAtRequest;
    QObject::connect(&m_monitor, &DetectionMonitor::openRequestChanged, &m_monitor,
                     [&] { tokenAtRequest = qgetenv("XDG_ACTIVATION_TOKEN"); });

    control(R"({"activation_token": [)" + id + R"(, "wayland-token-1"], "action": [)" + id
            + R"(, "default"]})");
    ASSERT_TRUE(test::waitUntil([&] { return m_monitor.openRequest().has_value(); }));
    EXPECT_EQ(tokenAtRequest, "wayland-token-1");

    // A token for another notification, or one with a blank in it, is not handed on with a
    // later click.
    m_monitor.setOpenRequest(std::nullopt);
    control(R"({"activation_token": [)" + QByteArray::number(id.toInt() + 100) + R"(, "not-ours"]})");
    control(R"({"activation_token": [)" + id + R"(, "two words"], "action": [)" + id + R"(, "default"]})");
    ASSERT_TRUE(test::waitUntil([&] { return m_monitor.openRequest().has_value(); }));
    EXPECT_EQ(tokenAtRequest, "wayland-token-1");
    qunsetenv("XDG_ACTIVATION_TOKEN");
}

TEST_F(SystemDetectionNotifierTest, AFailingServerIsIgnored)
{
    control(R"({"fail": true, "capabilities": ["body"]})");
    for (int i = 0; i < 3; ++i)
        m_notifier->post(QStringLiteral("k|%1").arg(i), QStringLiteral("t"), QStringLiteral("b"), kPorch,
                         QDateTime::currentDateTimeUtc());
    ASSERT_TRUE(test::waitUntil([&] { return m_notifier->finishedPosts() == 3; }));
    EXPECT_EQ(m_notifier->remembered(), 0);
}

TEST(SystemDetectionNotifierNoServer, PostsOnABusWithoutANotificationServerAreDropped)
{
    // No service activation on this bus: an installed notification daemon would otherwise be
    // started on demand.
    test::PrivateBus bus;
    ASSERT_TRUE(bus.isValid());
    DetectionMonitor monitor(std::make_shared<MemoryKeyValueStore>());
    auto notifier = std::make_shared<SystemDetectionNotifier>(&monitor, bus.connection());
    notifier->post(QStringLiteral("k|1"), QStringLiteral("t"), QStringLiteral("b"), kPorch,
                   QDateTime::currentDateTimeUtc());
    ASSERT_TRUE(test::waitUntil([&] { return notifier->finishedPosts() == 1; }));
    EXPECT_TRUE(notifier->asked());
    EXPECT_EQ(notifier->remembered(), 0);
}

} // namespace

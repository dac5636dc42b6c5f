// The key-exchange locks: one per recorder, first in first out, and a time-out that fails the
// exchanges queued behind it for that recorder at once. Against the recorder simulator, whose
// "silence" fault reads the exchange request and never answers.
#include "Protocols/NVR/NVRExchangeCoordinator.h"
#include "Protocols/NVR/FoscamNVRPeer.h"
#include "Protocols/NVR/NVRLoginClient.h"
#include "Protocols/NVR/NVRTestControlLink.h"
#include "Protocols/NVR/NVRWire.h"
#include "support/TestClocks.h"
#include "support/TestSupport.h"

#include <memory>
#include <vector>

using namespace daze;
using namespace daze::test;

namespace {

using Recorder = NVRExchangeCoordinator::Recorder;

QCoro::Task<> holdInTurn(NVRExchangeCoordinator *lock, Recorder recorder, std::vector<int> *log, int id)
{
    NVRExchangeCoordinator::Guard guard = co_await lock->acquire(recorder);
    log->push_back(id);
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    log->push_back(-id);
}

// One open's connection and key exchange; what it ended with, as a log line writes it.
struct Exchange
{
    std::unique_ptr<NVRLoginClient> client; // goes before the clock it runs on
    std::shared_ptr<std::optional<QString>> outcome = std::make_shared<std::optional<QString>>();

    Exchange(Clock &clock, const QString &host, quint16 port)
        : client(new NVRLoginClient(clock))
    {
        run(QPointer<NVRLoginClient>(client.get()), host, port, testOpenContext(&clock), outcome);
    }

    static QCoro::Task<> run(QPointer<NVRLoginClient> client, QString host, quint16 port,
                             NVRWire::OpenContext context, std::shared_ptr<std::optional<QString>> outcome)
    {
        try {
            QCoro::Task<NVRWire::Exchanged> exchanging = NVRWire::connectAndExchange(
                client, host, port, QByteArray(NVRWire::kControlMarker), context);
            co_await std::move(exchanging);
            *outcome = QStringLiteral("exchanged");
        } catch (const Error &e) {
            *outcome = e.logText();
        } catch (const std::exception &e) {
            *outcome = QString::fromUtf8(e.what());
        }
    }
};

QString silentExchange(const char *conn)
{
    return QStringLiteral("{\"event\": \"fault\", \"conn\": \"%1\", \"kind\": \"silence\"")
        .arg(QLatin1String(conn));
}

} // namespace

// Waiters for one recorder go in one at a time in arrival order; another recorder, and the
// same address on another port, never wait behind them.
TEST(NVRExchangeCoordinator, OneRecordersWaitersGoInOneAtATimeInArrivalOrderAndOthersPass)
{
    NVRExchangeCoordinator lock;
    const Recorder yard { QStringLiteral("10.0.0.5"), 8000 };
    std::vector<int> order;
    auto first = runTask(lock.acquire(yard));
    std::vector<QCoro::Task<>> waiters;
    for (int i = 1; i <= 3; ++i)
        waiters.push_back(holdInTurn(&lock, yard, &order, i));
    EXPECT_EQ(lock.waiterCount(yard), 3u);

    for (const Recorder other :
         { Recorder { QStringLiteral("10.0.0.6"), 8000 }, Recorder { QStringLiteral("10.0.0.5"), 8001 } }) {
        auto guard = runTask(lock.acquire(other));
        EXPECT_TRUE(guard.holds()) << other.address.toStdString() << ':' << other.port;
    }
    spinFor(10ms);
    EXPECT_TRUE(order.empty());
    first.release();
    ASSERT_TRUE(waitUntil([&] { return order.size() == 6; }));
    EXPECT_EQ(order, (std::vector<int> { 1, -1, 2, -2, 3, -3 }));
    ASSERT_TRUE(waitUntil([&] { return !lock.isBusy(yard); }));
    EXPECT_EQ(lock.busyCount(), 0u);
    // Free again: the next acquire returns at once.
    auto again = runTask(lock.acquire(yard));
    EXPECT_TRUE(again.holds());
}

TEST(NVRExchangeCoordinator, ARecorderIsTheAddressTheConnectionReached)
{
    const Recorder plain = NVRExchangeCoordinator::recorderAt(QHostAddress(QStringLiteral("192.0.2.7")), 88);
    EXPECT_EQ(NVRExchangeCoordinator::recorderAt(QHostAddress(QStringLiteral("::ffff:192.0.2.7")), 88),
              plain);
    EXPECT_NE(NVRExchangeCoordinator::recorderAt(QHostAddress(QStringLiteral("192.0.2.7")), 89), plain);
}

// A recorder that lets an exchange time out fails the exchanges queued for it at that moment
// with that same time-out, at once, instead of each sending its handshake into the same silence
// and waiting 15 s of its own. One queued under another name of the recorder is among them:
// the lock follows the address the connection reached. An exchange that comes later tries
// afresh.
TEST(NVRExchangeCoordinator, ExchangesQueuedBehindATimedOutOneFailWithItsTimeOutAndALaterOneTriesAfresh)
{
    FoscamNVRPeer peer({ QStringLiteral("silence") });
    VirtualClock clock;
    const Recorder recorder = NVRExchangeCoordinator::recorderAt(QHostAddress::LocalHost, peer.port());
    NVRExchangeCoordinator &locks = NVRExchangeCoordinator::shared();

    std::vector<std::unique_ptr<Exchange>> exchanges;
    exchanges.push_back(std::make_unique<Exchange>(clock, QStringLiteral("127.0.0.1"), peer.port()));
    ASSERT_TRUE(peer.waitForLog(silentExchange("CTRL#1")));
    exchanges.push_back(std::make_unique<Exchange>(clock, QStringLiteral("localhost"), peer.port()));
    exchanges.push_back(std::make_unique<Exchange>(clock, QStringLiteral("127.0.0.1"), peer.port()));
    ASSERT_TRUE(waitUntil([&] { return locks.waiterCount(recorder) == 2; }))
        << "waiting: " << locks.waiterCount(recorder);
    EXPECT_EQ(peer.check(QStringLiteral("exchanges")), QStringLiteral("1"));

    clock.advance(15); // the first exchange's answer time-out, and not a moment more
    const auto allEnded = [&] {
        return std::all_of(exchanges.begin(), exchanges.end(),
                           [](const auto &e) { return e->outcome->has_value(); });
    };
    ASSERT_TRUE(waitUntil(allEnded)) << "an exchange queued behind the timed-out one still waits";
    EXPECT_TRUE(exchanges[0]->outcome->value().startsWith(QStringLiteral("timedOut")))
        << exchanges[0]->outcome->value().toStdString();
    for (const auto &queued : exchanges)
        EXPECT_EQ(queued->outcome->value(), exchanges[0]->outcome->value());
    EXPECT_EQ(clock.seconds(), 15.0);
    EXPECT_FALSE(locks.isBusy(recorder));

    // Once the simulator saw the first connection go, a new exchange goes out on its own.
    ASSERT_TRUE(peer.waitForLog(QStringLiteral("{\"event\": \"closed\", \"conn\": \"CTRL#1\"")));
    exchanges.push_back(std::make_unique<Exchange>(clock, QStringLiteral("localhost"), peer.port()));
    ASSERT_TRUE(peer.waitForLog(silentExchange("CTRL#2")));
    EXPECT_TRUE(locks.isBusy(recorder));
    clock.advance(15);
    ASSERT_TRUE(waitUntil(allEnded));
    EXPECT_TRUE(exchanges.back()->outcome->value().startsWith(QStringLiteral("timedOut")));
    EXPECT_EQ(peer.check(QStringLiteral("exchanges")), QStringLiteral("2"));
    peer.expectNoViolations();
}

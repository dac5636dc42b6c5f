#include "Net/TCPPortProbe.h"
#include "Net/LocalNetworkDenied.h"
#include "support/TestSupport.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>

using namespace daze;
using namespace std::chrono_literals;

TEST(TCPPortProbe, OpenPortAnswersTrueAndClosesWithoutSending)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    EXPECT_TRUE(test::runTask(TCPPortProbe::isOpen(QStringLiteral("127.0.0.1"), server.serverPort()), 30s));
    EXPECT_TRUE(test::runTask(defaultPortProbe()(QStringLiteral("localhost"), server.serverPort()), 30s));

    ASSERT_TRUE(test::waitUntil([&] { return server.hasPendingConnections(); }, 30s));
    QTcpSocket *accepted = server.nextPendingConnection();
    ASSERT_TRUE(test::waitUntil([&] { return accepted->state() == QAbstractSocket::UnconnectedState; }, 30s));
    EXPECT_EQ(accepted->readAll(), QByteArray());
}

TEST(TCPPortProbe, EveryProblemAnswersFalseWithinTheLimit)
{
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 closedPort = closed.serverPort();
    closed.close();

    const struct
    {
        const char *host;
        quint16 port;
    } rows[] = {
        { "127.0.0.1", closedPort },
        { "127.0.0.1", 0 },
        { "", 80 },
        { "no-such-host.invalid", 80 },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.host);
        QElapsedTimer elapsed;
        elapsed.start();
        EXPECT_FALSE(test::runTask(TCPPortProbe::isOpen(QString::fromLatin1(row.host), row.port), 30s));
        // Far below what a connect without a limit could take; not a measurement of the limit,
        // which a loaded machine may overrun by a scheduling delay.
        EXPECT_LE(elapsed.elapsed(), 15000);
    }
}

TEST(LocalNetworkDenied, KeepsItsText)
{
    EXPECT_STREQ(LocalNetworkDenied().what(),
                 "Local Network access is off — allow it in Settings → Privacy & Security → Local Network");
}

#include "KeyringHelper.h"
#include "Storage/KeychainCredentialStore.h"
#include "support/TestSupport.h"

#include "Base/UuidText.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <csignal>
#include <iostream>

using namespace daze;
using namespace daze::test;
using namespace std::chrono_literals;

namespace {

// The process that owns the Secret Service name on the session bus.
pid_t keyringDaemon()
{
    QProcess call;
    call.start(QStringLiteral("gdbus"),
               { QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
                 QStringLiteral("org.freedesktop.DBus"), QStringLiteral("--object-path"),
                 QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("--method"),
                 QStringLiteral("org.freedesktop.DBus.GetConnectionUnixProcessID"),
                 QStringLiteral("org.freedesktop.secrets") });
    if (!call.waitForFinished(10000))
        return 0;
    // "(uint32 1234,)"
    const auto match
        = QRegularExpression(QStringLiteral("uint32 (\\d+)")).match(QString::fromUtf8(call.readAll()));
    return match.hasMatch() ? pid_t(match.captured(1).toInt()) : 0;
}

// SIGSTOP for the life of the object: the daemon is there, holds its bus name and answers
// nothing, the way a hung keyring does. SIGCONT however the test ends.
class StoppedProcess
{
public:
    explicit StoppedProcess(pid_t pid)
        : m_pid(pid)
    {
        ::kill(m_pid, SIGSTOP);
    }
    ~StoppedProcess() { ::kill(m_pid, SIGCONT); }
    StoppedProcess(const StoppedProcess &) = delete;
    StoppedProcess &operator=(const StoppedProcess &) = delete;

private:
    pid_t m_pid;
};

// Stopping the daemon would stall every other test on the same keyring, so this runs only on
// a keyring of its own: ctest's "keyring_not_answering" starts it under private services.
class KeyringNotAnswering : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (qEnvironmentVariable("DAZE_PRIVATE_KEYRING") != QLatin1String("1"))
            GTEST_SKIP() << "needs a keyring of its own (ctest -R keyring_not_answering)";
        daemon = keyringDaemon();
        ASSERT_GT(daemon, 0) << "no process owns org.freedesktop.secrets";
    }
    void TearDown() override
    {
        if (daemon > 0)
            clearRaw(service);
    }

    static void expectNotAnswering(const SecretWrite &write)
    {
        ASSERT_FALSE(write.ok());
        EXPECT_EQ(write.error().kind, SecretStoreError::Kind::NotAnswering)
            << write.error().message.toStdString();
    }

    pid_t daemon = 0;
    const QString service = QStringLiteral("com.lumora.daze.test-%1.camera-passwords")
                                .arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
    const QString account = QString::fromLatin1(KeychainCredentialStore::kAccount);
    const QUuid cameraA = QUuid::createUuid();
    const QUuid cameraB = QUuid::createUuid();
};

} // namespace

// A stopped keyring: reads give up with their own error (never "no password") and keep the main
// thread free; changes made meanwhile all land, in order, once it answers again.
TEST_F(KeyringNotAnswering, ReadsGiveUpChangesLandInOrderWhenItAnswersAgain)
{
    KeychainCredentialStore store(service, account, std::nullopt, 1s);
    ASSERT_TRUE(store.setPassword(QStringLiteral("a1"), cameraA));
    {
        StoppedProcess stopped(daemon);

        const SecretRead read = store.password(cameraA);
        ASSERT_FALSE(read.ok()) << "a stopped keyring answered";
        EXPECT_EQ(read.error().kind, SecretStoreError::Kind::NotAnswering);
        EXPECT_FALSE(read.error().message.isEmpty());

        // The caller on the main thread does not wait: its event loop keeps turning.
        int ticks = 0;
        qint64 longestGap = 0;
        QElapsedTimer sinceTick;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            ++ticks;
            longestGap = std::max(longestGap, sinceTick.restart());
        });
        sinceTick.start();
        ticker.start(10ms);
        const SecretRead later = runTask(store.readPassword(cameraA), 60s);
        ticker.stop();
        std::cout << "[ measured ] while a read waited on the stopped keyring the main thread turned "
                  << ticks << " times, the longest gap " << longestGap << " ms\n";
        ASSERT_FALSE(later.ok());
        EXPECT_EQ(later.error().kind, SecretStoreError::Kind::NotAnswering);
        EXPECT_GT(ticks, 0) << "the main thread was held while the keyring did not answer";

        expectNotAnswering(store.setPassword(QStringLiteral("b1"), cameraB));
        expectNotAnswering(store.setPassword(QStringLiteral("b2"), cameraB));
        expectNotAnswering(store.setPassword(QStringLiteral("a2"), cameraA));
    }

    // A read waits behind the changes made while stopped, so once one succeeds they have landed.
    std::optional<SecretRead> read;
    for (int attempt = 0; attempt < 60 && !(read && read->ok()); ++attempt)
        read = store.password(cameraB);
    ASSERT_TRUE(read && read->ok()) << "the keyring did not come back";
    EXPECT_EQ(read->value(), QStringLiteral("b2"));
    EXPECT_EQ(store.password(cameraA).value(), QStringLiteral("a2"));
    const auto raw = KeychainCredentialStore::decodeMap(rawSecret(service, account).value_or(QByteArray()));
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw,
              (QMap<QString, QString> { { uuidText(cameraA), QStringLiteral("a2") },
                                        { uuidText(cameraB), QStringLiteral("b2") } }));
}

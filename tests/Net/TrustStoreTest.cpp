#include "Net/TrustStore.h"
#include "Net/CertificateFingerprint.h"
#include "Net/TestCertificates.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <atomic>
#include <thread>
#include <vector>

using namespace daze;

namespace {

class TrustStoreTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_certificates = new test::TestCertificates;
        s_a = new test::TestCertificates::Pair(s_certificates->make(QStringLiteral("daze-trust-a")));
        s_b = new test::TestCertificates::Pair(s_certificates->make(QStringLiteral("daze-trust-b")));
    }
    static void TearDownTestSuite()
    {
        delete s_a;
        delete s_b;
        delete s_certificates;
    }

    QString settingsFile() const { return m_dir.filePath(QStringLiteral("settings.conf")); }

    static inline test::TestCertificates *s_certificates = nullptr;
    static inline test::TestCertificates::Pair *s_a = nullptr;
    static inline test::TestCertificates::Pair *s_b = nullptr;
    QTemporaryDir m_dir;
};

} // namespace

TEST(TrustStoreKey, BracketsIPv6AndLowerCasesNames)
{
    EXPECT_EQ(TrustStore::key(QStringLiteral("Camera.LAN"), 443), QStringLiteral("camera.lan:443"));
    EXPECT_EQ(TrustStore::key(QStringLiteral("192.168.1.20"), 8443), QStringLiteral("192.168.1.20:8443"));
    EXPECT_EQ(TrustStore::key(QStringLiteral("::1"), 443), QStringLiteral("[::1]:443"));
    EXPECT_EQ(TrustStore::key(QStringLiteral("[FE80:0:0::1]"), 322), QStringLiteral("[fe80::1]:322"));
}

TEST_F(TrustStoreTest, RecordsPersistsAsJsonTextAndForgetsOnlyThatHost)
{
    {
        TrustStore store(settingsFile());
        store.record(QStringLiteral("10.0.0.5"), 443, QStringLiteral("AA:BB"));
        store.record(QStringLiteral("10.0.0.5"), 8443, QStringLiteral("CC:DD"));
        store.record(QStringLiteral("10.0.0.50"), 443, QStringLiteral("EE:FF"));
        store.record(QStringLiteral("::1"), 443, QStringLiteral("11:22"));
        EXPECT_EQ(store.pinned(QStringLiteral("10.0.0.5"), 443), QStringLiteral("AA:BB"));
        EXPECT_FALSE(store.pinned(QStringLiteral("10.0.0.5"), 80));
    }

    const QString stored = QSettings(settingsFile(), QSettings::IniFormat)
                               .value(QStringLiteral("trustedCertificates"))
                               .toString();
    const QJsonObject object = QJsonDocument::fromJson(stored.toUtf8()).object();
    EXPECT_EQ(object.value(QStringLiteral("10.0.0.5:8443")).toString(), QStringLiteral("CC:DD"));
    EXPECT_EQ(object.value(QStringLiteral("[::1]:443")).toString(), QStringLiteral("11:22"));

    TrustStore reopened(settingsFile());
    EXPECT_EQ(reopened.pinned(QStringLiteral("[::1]"), 443), QStringLiteral("11:22"));
    reopened.forgetHost(QStringLiteral("10.0.0.5"));
    reopened.forgetHost(QStringLiteral("0:0::1"));
    const QMap<QString, QString> left = TrustStore(settingsFile()).entries();
    EXPECT_EQ(left,
              (QMap<QString, QString> { { QStringLiteral("10.0.0.50:443"), QStringLiteral("EE:FF") } }));
}

TEST_F(TrustStoreTest, UnreadablePinsAreKeptAsideAndStartAfresh)
{
    QSettings(settingsFile(), QSettings::IniFormat)
        .setValue(QStringLiteral("trustedCertificates"), QStringLiteral("{not json"));
    TrustStore store(settingsFile());
    EXPECT_TRUE(store.entries().isEmpty());
    store.record(QStringLiteral("cam"), 443, QStringLiteral("AB"));
    QSettings settings(settingsFile(), QSettings::IniFormat);
    EXPECT_EQ(settings.value(QStringLiteral("trustedCertificates.unreadable")).toString(),
              QStringLiteral("{not json"));
    EXPECT_EQ(TrustStore(settingsFile()).pinned(QStringLiteral("cam"), 443), QStringLiteral("AB"));
}

TEST_F(TrustStoreTest, SharedStoreLivesInTheUserSettingsFile)
{
    const QString host = QStringLiteral("shared-store.test");
    TrustStore::shared().record(host, 443, QStringLiteral("AB:CD"));
    const QString file = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/com.lumora.daze.conf");
    EXPECT_TRUE(file.startsWith(qEnvironmentVariable("XDG_CONFIG_HOME"))) << file.toStdString();
    EXPECT_EQ(TrustStore(file).pinned(host, 443), QStringLiteral("AB:CD"));
    TrustStore::shared().forgetHost(host);
    EXPECT_FALSE(TrustStore(file).pinned(host, 443));
}

TEST_F(TrustStoreTest, FirstHandshakeRecordsThenOnlyThatLeafIsTrusted)
{
    TrustStore store(settingsFile());
    const QString host = QStringLiteral("cam.local");
    const QString fingerprintA = *CertificateFingerprint::leaf(s_a->certificate);
    const QString fingerprintB = *CertificateFingerprint::leaf(s_b->certificate);

    // Mid-handshake look: nothing is recorded yet.
    auto look
        = checkPeerCertificate(s_a->certificate, host, 443, std::nullopt, PinRecording::lookOnly, store);
    EXPECT_EQ(look.outcome, PinDecision::Outcome::firstUse);
    EXPECT_FALSE(store.pinned(host, 443));

    auto first = checkPeerCertificate(s_a->certificate, host, 443, std::nullopt, PinRecording::recordFirstUse,
                                      store);
    EXPECT_EQ(first.outcome, PinDecision::Outcome::firstUse);
    EXPECT_EQ(store.pinned(host, 443), fingerprintA);

    EXPECT_EQ(
        checkPeerCertificate(s_a->certificate, host, 443, std::nullopt, PinRecording::recordFirstUse, store)
            .outcome,
        PinDecision::Outcome::matched);
    // Another port of the same host is another service with its own pin.
    EXPECT_EQ(
        checkPeerCertificate(s_b->certificate, host, 8443, std::nullopt, PinRecording::recordFirstUse, store)
            .outcome,
        PinDecision::Outcome::firstUse);

    const PinDecision refused = checkPeerCertificate(s_b->certificate, host, 443, std::nullopt,
                                                     PinRecording::recordFirstUse, store);
    EXPECT_EQ(refused.outcome, PinDecision::Outcome::mismatch);
    EXPECT_EQ(store.pinned(host, 443), fingerprintA); // a refused leaf never replaces the pin
    try {
        refused.throwIfRefused();
        ADD_FAILURE() << "a mismatch must throw";
    } catch (const CertificateMismatchError &error) {
        EXPECT_EQ(error.host(), host);
        EXPECT_EQ(error.port(), 443);
        EXPECT_EQ(error.pinned(), fingerprintA);
        EXPECT_EQ(error.presented(), fingerprintB);
        const QString text = QString::fromUtf8(error.what());
        EXPECT_EQ(text, error.userText());
        EXPECT_TRUE(text.contains(host) && text.contains(fingerprintA) && text.contains(fingerprintB))
            << error.what();
        EXPECT_TRUE(text.contains(QStringLiteral("save the camera again to trust the new certificate")))
            << error.what();
    }

    // Forgetting the host (the camera was saved again) lets the new leaf in.
    store.forgetHost(host);
    EXPECT_EQ(
        checkPeerCertificate(s_b->certificate, host, 443, std::nullopt, PinRecording::recordFirstUse, store)
            .outcome,
        PinDecision::Outcome::firstUse);
    EXPECT_EQ(store.pinned(host, 443), fingerprintB);
}

TEST_F(TrustStoreTest, ExplicitPinIsOnlyComparedAndAPeerWithoutCertificateIsRefused)
{
    TrustStore store(settingsFile());
    const QString host = QStringLiteral("nvr.local");
    const QString pinA = CertificateFingerprint::leaf(s_a->certificate)->toLower();
    store.record(host, 443, *CertificateFingerprint::leaf(s_b->certificate));

    EXPECT_EQ(
        checkPeerCertificate(s_a->certificate, host, 443, pinA, PinRecording::recordFirstUse, store).outcome,
        PinDecision::Outcome::matched);
    EXPECT_EQ(
        checkPeerCertificate(s_b->certificate, host, 443, pinA, PinRecording::recordFirstUse, store).outcome,
        PinDecision::Outcome::mismatch);
    EXPECT_EQ(
        checkPeerCertificate(s_a->certificate, host, 9443, pinA, PinRecording::recordFirstUse, store).outcome,
        PinDecision::Outcome::matched);
    EXPECT_FALSE(store.pinned(host, 9443));
    EXPECT_EQ(
        checkPeerCertificate(s_a->certificate, host, 443, QString(), PinRecording::recordFirstUse, store)
            .outcome,
        PinDecision::Outcome::mismatch);

    const PinDecision none = checkPeerCertificate(QSslCertificate(), host, 7443, std::nullopt,
                                                  PinRecording::recordFirstUse, store);
    EXPECT_EQ(none.outcome, PinDecision::Outcome::mismatch);
    EXPECT_FALSE(store.pinned(host, 7443));
}

TEST_F(TrustStoreTest, RacingFirstHandshakesPinExactlyOneLeaf)
{
    TrustStore store(settingsFile());
    std::atomic<int> firstUses = 0;
    std::atomic<int> mismatches = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            const QSslCertificate &leaf = (i % 2 ? s_a : s_b)->certificate;
            const auto decision = checkPeerCertificate(leaf, QStringLiteral("race"), 443, std::nullopt,
                                                       PinRecording::recordFirstUse, store);
            if (decision.outcome == PinDecision::Outcome::firstUse)
                ++firstUses;
            else if (decision.outcome == PinDecision::Outcome::mismatch)
                ++mismatches;
        });
    }
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(firstUses, 1);
    EXPECT_EQ(mismatches, 4);
}

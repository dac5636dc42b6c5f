#include "Net/CertificateFingerprint.h"
#include "Net/TestCertificates.h"
#include "support/TestSupport.h"

#include <QRegularExpression>

using namespace daze;

TEST(CertificateFingerprint, Sha256OfEmptyBytesIsTheDigestOfNothingInPairs)
{
    EXPECT_EQ(CertificateFingerprint::sha256(QByteArray()),
              QStringLiteral("E3:B0:C4:42:98:FC:1C:14:9A:FB:F4:C8:99:6F:B9:24:"
                             "27:AE:41:E4:64:9B:93:4C:A4:95:99:1B:78:52:B8:55"));
}

TEST(CertificateFingerprint, Normalized_KeepsUpperCaseHexDigitsOnly)
{
    EXPECT_EQ(CertificateFingerprint::normalized(QStringLiteral("aa:bb:cc")), QStringLiteral("AABBCC"));
    EXPECT_EQ(CertificateFingerprint::normalized(QStringLiteral("AA BB")), QStringLiteral("AABB"));
    EXPECT_EQ(CertificateFingerprint::normalized(QString()), QString());
    EXPECT_EQ(CertificateFingerprint::normalized(QStringLiteral(" x-1g:Fé\t0 ")), QStringLiteral("1F0"));
}

TEST(CertificateFingerprint, LeafAgreesWithOpensslAndMatchesAnyWritingOfThePin)
{
    test::TestCertificates certificates;
    const auto a = certificates.make(QStringLiteral("daze-fp-a"));
    const auto b = certificates.make(QStringLiteral("daze-fp-b"));

    const std::optional<QString> fingerprint = CertificateFingerprint::leaf(a.certificate);
    ASSERT_TRUE(fingerprint);
    EXPECT_EQ(*fingerprint, certificates.opensslFingerprint(a.certificateFile));
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^([0-9A-F]{2}:){31}[0-9A-F]{2}$")).match(*fingerprint).hasMatch());
    EXPECT_EQ(CertificateFingerprint::leaf(QList<QSslCertificate> { a.certificate, b.certificate }),
              fingerprint);

    const QString lowerWithBlanks = fingerprint->toLower().replace(QLatin1Char(':'), QLatin1Char(' '));
    EXPECT_TRUE(CertificateFingerprint::matches(a.certificate, lowerWithBlanks));
    EXPECT_TRUE(CertificateFingerprint::matches(QList<QSslCertificate> { a.certificate }, *fingerprint));
    EXPECT_FALSE(CertificateFingerprint::matches(b.certificate, *fingerprint));
    EXPECT_FALSE(CertificateFingerprint::matches(a.certificate, QString()));
    EXPECT_FALSE(CertificateFingerprint::matches(a.certificate, QStringLiteral(": :")));
}

TEST(CertificateFingerprint, NoCertificateGivesNoFingerprintAndNoMatch)
{
    EXPECT_FALSE(CertificateFingerprint::leaf(QSslCertificate()));
    EXPECT_FALSE(CertificateFingerprint::leaf(QList<QSslCertificate> {}));
    EXPECT_FALSE(CertificateFingerprint::matches(QList<QSslCertificate> {}, QStringLiteral("AA")));
    EXPECT_FALSE(CertificateFingerprint::matches(QSslCertificate(), QStringLiteral("AA")));
}

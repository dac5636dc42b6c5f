#pragma once

#include <QByteArray>
#include <QProcess>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace daze::test {

// Certificates made with openssl at test time, into a temporary folder: no private key is
// ever committed. Each has its own key, so each has its own fingerprint.
class TestCertificates
{
public:
    struct Pair
    {
        QString certificateFile;
        QString keyFile;
        QSslCertificate certificate;
    };

    // A certificate for 127.0.0.1 and localhost named `name`: self-signed, or issued by
    // `authority` (made with makeAuthority()).
    Pair make(const QString &name, const Pair *authority = nullptr)
    {
        QStringList extra = { QStringLiteral("-addext"),
                              QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:localhost") };
        if (authority)
            extra << QStringLiteral("-addext") << QStringLiteral("basicConstraints=critical,CA:FALSE")
                  << QStringLiteral("-CA") << authority->certificateFile << QStringLiteral("-CAkey")
                  << authority->keyFile;
        return generate(name, extra);
    }

    // A certificate authority of the test's own.
    Pair makeAuthority(const QString &name) { return generate(name, {}); }

    // What `openssl x509 -fingerprint -sha256` says of a certificate file, e.g. "AB:CD:...".
    QString opensslFingerprint(const QString &certificateFile)
    {
        const QString output
            = run({ QStringLiteral("x509"), QStringLiteral("-noout"), QStringLiteral("-fingerprint"),
                    QStringLiteral("-sha256"), QStringLiteral("-in"), certificateFile });
        // "sha256 Fingerprint=AB:CD:..."
        return output.section(QLatin1Char('='), 1).trimmed();
    }

private:
    Pair generate(const QString &name, const QStringList &extra)
    {
        const QString cert = m_dir.filePath(name + QStringLiteral(".pem"));
        const QString key = m_dir.filePath(name + QStringLiteral(".key"));
        const QString output = run(QStringList { QStringLiteral("req"), QStringLiteral("-x509"),
                                                 QStringLiteral("-newkey"), QStringLiteral("ec"),
                                                 QStringLiteral("-pkeyopt"),
                                                 QStringLiteral("ec_paramgen_curve:prime256v1"),
                                                 QStringLiteral("-nodes"), QStringLiteral("-days"),
                                                 QStringLiteral("2"), QStringLiteral("-subj"),
                                                 QStringLiteral("/CN=") + name, QStringLiteral("-keyout"), key,
                                                 QStringLiteral("-out"), cert }
                                   + extra);
        const QList<QSslCertificate> loaded = QSslCertificate::fromPath(cert);
        EXPECT_EQ(loaded.size(), 1) << output.toStdString();
        return { cert, key, loaded.value(0) };
    }

    QString run(const QStringList &args)
    {
        QProcess openssl;
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        openssl.start(QStringLiteral("openssl"), args);
        EXPECT_TRUE(openssl.waitForFinished(20000));
        const QString output = QString::fromUtf8(openssl.readAll());
        EXPECT_EQ(openssl.exitCode(), 0) << output.toStdString();
        return output;
    }

    QTemporaryDir m_dir;
};

} // namespace daze::test

/*
 * Runs the ONVIF device simulator script under the system python through a PeerProcess, passing
 * fixed credentials and a request log inside its own temporary directory. start() must succeed
 * before the ports are filled; they come from the "ports" field of the READY line. Each reader
 * re-reads and parses the whole log file, one JSON object per line. requests() and bodies() drop
 * the records of checks the simulator itself failed, and expectNoFailedChecks() reports those
 * records as test failures.
 */
#pragma once

#include "support/TestSupport.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace daze::test {

// tests/peers/onvif_device.py on its own ports, with its request log.
class ONVIFSimulator
{
public:
    // The user and password hold characters such as '&', '+' and a non-ASCII letter, and reach the
    // simulator unchanged as --user and --password.
    static inline const QString user = QStringLiteral("adm&in");
    static inline const QString password = QStringLiteral("pa&ss+w\u00f6rd");

    bool start(QStringList args = {})
    {
        // The log lives in the temporary directory and is removed along with this object.
        m_log = m_dir.filePath(QStringLiteral("requests.jsonl"));
        // The fixed arguments come first and the caller's arguments follow them.
        args = QStringList { peerScript(QStringLiteral("onvif_device.py")),
                             QStringLiteral("--log"),
                             m_log,
                             QStringLiteral("--user"),
                             user,
                             QStringLiteral("--password"),
                             password }
            + args;
        // This waits for the default "READY" line, for up to 20 s.
        const auto ready = m_peer.start(systemPython(), args);
        if (!ready) {
            ADD_FAILURE() << "simulator did not start: " << m_peer.errorOutput().toStdString();
            return false;
        }
        // The field is a comma-separated list, e.g. "ports=8080,8081" gives 8080 and 8081; a word
        // that is not a number gives port 0.
        for (const QString &port : PeerProcess::field(*ready, QStringLiteral("ports")).split(u','))
            ports.append(quint16(port.toUInt()));
        return true;
    }

    // Every request so far, in arrival order; checks failed by the simulator come as {"fail": why}.
    QList<QJsonObject> records() const
    {
        QList<QJsonObject> all;
        QFile file(m_log);
        // With no log file yet, for instance before the first request, the answer is an empty
        // list.
        if (!file.open(QIODevice::ReadOnly))
            return all;
        for (const QByteArray &line : file.readAll().split('\n')) {
            // The final newline leaves an empty last piece, which is skipped; a line that is not
            // valid JSON becomes an empty object.
            if (!line.isEmpty())
                all.append(QJsonDocument::fromJson(line).object());
        }
        return all;
    }

    QList<QJsonObject> requests() const
    {
        QList<QJsonObject> found;
        for (const QJsonObject &record : records()) {
            if (!record.contains(QStringLiteral("fail")))
                found.append(record);
        }
        return found;
    }

    // The bodies of the requests of one operation, in order.
    QStringList bodies(const QString &op) const
    {
        QStringList found;
        for (const QJsonObject &record : requests()) {
            if (record.value(QStringLiteral("op")).toString() == op)
                found.append(record.value(QStringLiteral("body")).toString());
        }
        return found;
    }

    void expectNoFailedChecks() const
    {
        // Each failed-check record raises one non-fatal failure that carries the simulator's
        // reason.
        for (const QJsonObject &record : records())
            EXPECT_FALSE(record.contains(QStringLiteral("fail")))
                << record.value(QStringLiteral("fail")).toString().toStdString();
    }

    QList<quint16> ports;

private:
    QTemporaryDir m_dir;
    QString m_log;
    PeerProcess m_peer;
};

} // namespace daze::test

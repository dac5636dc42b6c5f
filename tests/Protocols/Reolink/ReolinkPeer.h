#pragma once

#include "Model/JsonCoding.h"
#include "Net/HTTPFetching.h"
#include "Net/TestCertificates.h"
#include "support/PeerControl.h"
#include "support/TestSupport.h"

#include <nlohmann/json.hpp>

#include <QStringList>

namespace daze::test {

// tests/peers/reolink_http_peer.py: a Reolink device's HTTP API, plain or over TLS, steered and
// read through its /control address (the device model, faults, the request log).
class ReolinkPeer
{
public:
    // Starts the peer; with a certificate it speaks TLS. Returns false when it did not start.
    bool start(const TestCertificates::Pair *certificate = nullptr, quint16 port = 0,
               const QStringList &extra = {})
    {
        QStringList args = { peerScript(QStringLiteral("reolink_http_peer.py")), QStringLiteral("--port"),
                             QString::number(port) };
        if (certificate)
            args << QStringLiteral("--cert") << certificate->certificateFile << QStringLiteral("--key")
                 << certificate->keyFile;
        args << extra;
        const auto ready = m_process.start(systemPython(), args);
        if (!ready)
            return false;
        m_port = quint16(PeerProcess::field(*ready, QStringLiteral("port")).toUInt());
        m_https = certificate != nullptr;
        return true;
    }

    quint16 port() const { return m_port; }
    bool https() const { return m_https; }
    PeerProcess &process() { return m_process; }

    // Changes the device (see the peer's header for the keys).
    void control(HTTPFetching &fetcher, const Json &settings) { postToPeer(fetcher, address(), settings); }

    // {"log": [...], "violations": [...], "openSessions": n, "handshakes": n}
    Json state(HTTPFetching &fetcher) { return peerState(fetcher, address()); }

    // The commands received since the log was cleared, as "Name" or "Name(dead)"/"Name(none)"
    // for a request whose token was not live (a "Login" always has none and is written plain).
    QStringList commands(HTTPFetching &fetcher)
    {
        QStringList names;
        const Json now = state(fetcher);
        for (const Json &entry : now["log"]) {
            QString name = QString::fromStdString(entry["cmd"].get<std::string>());
            const std::string token = entry["token"].get<std::string>();
            if (name != QLatin1String("Login") && token != "live")
                name += QStringLiteral("(%1)").arg(QString::fromStdString(token));
            names << name;
        }
        return names;
    }

    // The raw "param" text of every request of one command, in order.
    QStringList params(HTTPFetching &fetcher, const std::string &command)
    {
        QStringList texts;
        const Json now = state(fetcher);
        for (const Json &entry : now["log"]) {
            if (entry["cmd"] == command)
                texts << QString::fromStdString(entry["param"].get<std::string>());
        }
        return texts;
    }

private:
    QUrl address() const
    {
        return QUrl(QStringLiteral("%1://127.0.0.1:%2/control")
                        .arg(m_https ? QStringLiteral("https") : QStringLiteral("http"))
                        .arg(m_port));
    }

    PeerProcess m_process;
    quint16 m_port = 0;
    bool m_https = false;
};

} // namespace daze::test

#include "Model/CameraManagementError.h"
#include "Net/TrustStore.h"
#include "Net/URLSessionFetcher.h"
#include "Protocols/Reolink/ReolinkCameraAPI.h"

#include <QTemporaryDir>

#include <memory>

namespace daze::test {

// A client against a fresh peer, once over plain HTTP and once over HTTPS (the parameter).
// Every test ends by checking that no request broke the wire format.
class ReolinkPeerTest : public ::testing::TestWithParam<bool>
{
protected:
    static void SetUpTestSuite()
    {
        s_certificates = new TestCertificates;
        s_deviceA = new TestCertificates::Pair(s_certificates->make(QStringLiteral("daze-reolink-a")));
        s_deviceB = new TestCertificates::Pair(s_certificates->make(QStringLiteral("daze-reolink-b")));
    }
    static void TearDownTestSuite()
    {
        delete s_deviceA;
        delete s_deviceB;
        delete s_certificates;
    }

    void SetUp() override
    {
        ASSERT_TRUE(m_peer.start(GetParam() ? s_deviceA : nullptr))
            << m_peer.process().errorOutput().toStdString();
    }

    void TearDown() override
    {
        if (!m_checkPeer)
            return;
        const Json state = m_peer.state(m_fetcher);
        EXPECT_TRUE(state["violations"].empty()) << state["violations"].dump();
    }

    std::unique_ptr<ReolinkCameraAPI> client(const QString &password = QStringLiteral("secret"))
    {
        return std::make_unique<ReolinkCameraAPI>(QStringLiteral("127.0.0.1"), m_peer.port(), m_peer.https(),
                                                  QStringLiteral("admin"), password, m_fetcher);
    }

    // A new device model and an empty request log; faults and switches back to none.
    void device(const char *scenario)
    {
        Json settings = Json::object();
        settings["scenario"] = Json::parse(scenario);
        settings["faults"] = Json::object();
        settings["keepOld"] = false;
        settings["rejectTokens"] = false;
        settings["keepZone"] = false;
        settings["clockSkew"] = 0;
        settings["clockRuns"] = false;
        settings["expireOn"] = Json::object();
        settings["clearLog"] = true;
        m_peer.control(m_fetcher, settings);
    }
    void control(const char *settings) { m_peer.control(m_fetcher, Json::parse(settings)); }
    QStringList commands() { return m_peer.commands(m_fetcher); }
    QStringList params(const std::string &command) { return m_peer.params(m_fetcher, command); }
    int openSessions() { return m_peer.state(m_fetcher)["openSessions"].get<int>(); }

    template<typename Error, typename T>
    static Error failureOf(QCoro::Task<T> task)
    {
        try {
            runTask(std::move(task), 20s);
        } catch (const Error &error) {
            return error;
        } catch (const std::exception &other) {
            ADD_FAILURE() << "unexpected failure: " << other.what();
            throw;
        }
        ADD_FAILURE() << "the operation succeeded";
        throw std::logic_error("no failure");
    }

    static inline TestCertificates *s_certificates = nullptr;
    static inline TestCertificates::Pair *s_deviceA = nullptr;
    static inline TestCertificates::Pair *s_deviceB = nullptr;

    QTemporaryDir m_dir;
    TrustStore m_trust { m_dir.filePath(QStringLiteral("trust.conf")) };
    URLSessionFetcher m_fetcher { m_trust };
    ReolinkPeer m_peer;
    bool m_checkPeer = true; // false once a test has replaced the peer
};

inline std::string transportName(const ::testing::TestParamInfo<bool> &info)
{
    return info.param ? "HTTPS" : "HTTP";
}

} // namespace daze::test

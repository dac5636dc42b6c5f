#include "Devices/CameraManagement.h"

#include "Model/CameraManagementError.h"
#include "Net/CertificateMismatchError.h"
#include "Net/TrustStore.h"
#include "Protocols/Foscam/FoscamCameraAPI.h"
#include "Protocols/Reolink/ReolinkCameraAPI.h"

#include <QLoggingCategory>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

namespace daze {

Q_LOGGING_CATEGORY(logVendorProbe, "com.lumora.daze.devices.probe")

namespace CameraManagement {

namespace {

struct Outcome
{
    std::unique_ptr<CameraManaging> client;
    std::exception_ptr failure;
};

// A failure worth showing in place of "unreachable": the device answered (a management error
// other than unreachable), or its certificate changed.
bool isAnswer(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const CameraManagementError &error) {
        return error.kind() != CameraManagementError::Kind::unreachable;
    } catch (const CertificateMismatchError &) {
        return true;
    } catch (...) {
        return false;
    }
}

QString describe(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const Error &error) {
        return error.logText();
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("unknown failure");
    }
}

QCoro::Task<Outcome> tryFoscam(QString host, quint16 port, QString username, QString password,
                               HTTPFetching *fetcher, PortProbe portProbe)
{
    Outcome outcome;
    try {
        auto client = std::make_unique<FoscamCameraAPI>(host, port, username, password, *fetcher,
                                                        std::move(portProbe));
        co_await client->command(QStringLiteral("getDevInfo"));
        outcome.client = std::move(client);
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    co_return outcome;
}

// One session bracket: a "Login", and a "Logout" after a good one; the client holds no token.
QCoro::Task<Outcome> tryReolink(QString host, quint16 port, bool https, QString username, QString password,
                                HTTPFetching *fetcher, bool keepSignedIn = false)
{
    Outcome outcome;
    try {
        auto client = std::make_unique<ReolinkCameraAPI>(host, port, https, username, password, *fetcher);
        co_await client->beginOperation();
        if (!keepSignedIn)
            co_await client->endOperation();
        outcome.client = std::move(client);
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    co_return outcome;
}

TrustStore &trustOf(const Options &options)
{
    return options.trust ? *options.trust : TrustStore::shared();
}

} // namespace

QList<Candidate> candidates(std::optional<quint16> hintPort, bool preferReolink, const Ports &ports,
                            bool reolinkPinned)
{
    QList<Candidate> foscam;
    if (hintPort && *hintPort != 0)
        foscam.append({ CameraVendor::foscam, *hintPort, false });
    for (quint16 port : ports.foscam)
        foscam.append({ CameraVendor::foscam, port, false });
    foscam.removeIf([&](const Candidate &candidate) { return candidate.port == ports.rtsp; });

    QList<Candidate> reolink;
    if (!reolinkPinned)
        reolink.append({ CameraVendor::reolink, ports.reolinkHTTP, false });
    reolink.append({ CameraVendor::reolink, ports.reolinkHTTPS, true });

    const QList<Candidate> ordered = preferReolink ? reolink + foscam : foscam + reolink;
    QList<Candidate> unique;
    for (const Candidate &candidate : ordered) {
        const bool repeated = std::any_of(unique.cbegin(), unique.cend(), [&](const Candidate &earlier) {
            return earlier.vendor == candidate.vendor && earlier.port == candidate.port;
        });
        if (!repeated)
            unique.append(candidate);
    }
    return unique;
}

QCoro::Task<std::unique_ptr<CameraManaging>> connect(QString host, std::optional<quint16> hintPort,
                                                     QString username, QString password,
                                                     HTTPFetching &fetcher, PortProbe portProbe,
                                                     bool preferReolink, Options options)
{
    const bool pinned = trustOf(options).pinned(host, options.ports.reolinkHTTPS).has_value();
    const QList<Candidate> list = candidates(hintPort, preferReolink, options.ports, pinned);

    // Every candidate starts here, before the first is awaited: the probe lasts as long as its
    // slowest candidate, not as long as all of them one after the other.
    std::vector<QCoro::Task<Outcome>> running;
    running.reserve(list.size());
    for (const Candidate &candidate : list) {
        if (candidate.vendor == CameraVendor::foscam)
            running.push_back(tryFoscam(host, candidate.port, username, password, &fetcher, portProbe));
        else
            running.push_back(
                tryReolink(host, candidate.port, candidate.https, username, password, &fetcher));
    }
    std::vector<Outcome> outcomes;
    outcomes.reserve(running.size());
    for (QCoro::Task<Outcome> &task : running)
        outcomes.push_back(co_await std::move(task));

    for (qsizetype i = 0; i < qsizetype(outcomes.size()); ++i) {
        if (outcomes[i].client) {
            qCDebug(logVendorProbe).noquote()
                << host << "answered as" << toText(list[i].vendor) << "on port" << list[i].port;
            co_return std::move(outcomes[i].client);
        }
    }
    for (qsizetype i = 0; i < qsizetype(outcomes.size()); ++i) {
        qCDebug(logVendorProbe).noquote()
            << host << toText(list[i].vendor) << list[i].port << "failed:" << describe(outcomes[i].failure);
    }
    for (const Outcome &outcome : outcomes) {
        if (isAnswer(outcome.failure))
            std::rethrow_exception(outcome.failure);
    }
    throw CameraManagementError::unreachable();
}

QCoro::Task<std::unique_ptr<ReolinkCameraAPI>>
connectReolink(QString host, QString username, QString password, HTTPFetching &fetcher, Options options)
{
    std::exception_ptr last;

    {
        QCoro::Task<Outcome> secure = tryReolink(host, options.ports.reolinkHTTPS, true, username, password,
                                                 &fetcher, options.keepSignedIn);
        Outcome outcome = co_await std::move(secure);
        if (outcome.client)
            co_return std::unique_ptr<ReolinkCameraAPI>(
                static_cast<ReolinkCameraAPI *>(outcome.client.release()));
        // A device that answered over HTTPS (or showed a changed certificate) is not asked again
        // in the clear, and neither is one whose HTTPS certificate is pinned.
        if (isAnswer(outcome.failure))
            std::rethrow_exception(outcome.failure);
        qCDebug(logVendorProbe).noquote() << host << "Reolink HTTPS failed:" << describe(outcome.failure);
    }
    // Read after the HTTPS attempt, not before: the fetcher records a first pin during that very
    // handshake, and a device that completed one answered over TLS, whatever its reply (a 500, a
    // page, silence). The Login and its password never go to it in the clear after that.
    if (trustOf(options).pinned(host, options.ports.reolinkHTTPS))
        throw CameraManagementError::unreachable();

    QCoro::Task<Outcome> plain = tryReolink(host, options.ports.reolinkHTTP, false, username, password,
                                            &fetcher, options.keepSignedIn);
    Outcome outcome = co_await std::move(plain);
    if (outcome.client)
        co_return std::unique_ptr<ReolinkCameraAPI>(
            static_cast<ReolinkCameraAPI *>(outcome.client.release()));
    if (isAnswer(outcome.failure))
        last = outcome.failure;
    if (last)
        std::rethrow_exception(last);
    throw CameraManagementError::unreachable();
}

} // namespace CameraManagement

} // namespace daze

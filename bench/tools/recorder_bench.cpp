// The three recorder backends against their simulators on loopback, each beside an anchor that
// sends the same requests without the backend: a cold prepare(), a month of four cameras, one
// camera's day and (Lumora NVR) a snapshot. Median and p95 over the rounds.
//
//   Foscam NVR   tests/peers/foscam_nvr.py; anchor: the same queries sent alone on an open
//                control connection (the prepare anchor is a login and "getSystemTime").
//   Reolink NVR  tests/peers/reolink_http_peer.py with four channels; anchor: curl sending the
//                same commands on one connection (the login in a curl of its own).
//   Lumora NVR   tests/peers/lumora_nvr.py; anchor: one HTTPS client (https_keepalive.py) that
//                keeps its TLS connection across every request of the run, as the backend's
//                pinned transport does, sending the same GETs.
//
//   recorder_bench [rounds]
//
// Exit status as in Verdict.h: a simulator that did not start, a request that failed or a
// row without samples fails that recorder's rows. With DAZE_BENCH_BREAK=1 the Lumora NVR
// simulator is started with an option it does not know, so it does not start.
#include "App/Playback/FoscamPlaybackBackend.h"
#include "App/Playback/LumoraNVRPlaybackBackend.h"
#include "App/Playback/ReolinkPlaybackBackend.h"
#include "Net/TrustStore.h"
#include "Net/URLSessionFetcher.h"
#include "Protocols/NVR/NVRControlConnection.h"
#include "Protocols/NVR/NVRControlConnectionPool.h"
#include "Protocols/NVR/NVRExchangeCoordinator.h"
#include "Storage/NVRKeypairCache.h"
#include "Verdict.h"
#include "support/PeerProcess.h"
#include "support/RunTask.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace daze;
using namespace daze::test;
using Steady = std::chrono::steady_clock;

namespace {

// Used as the first second of the day searched in each round; the day's last second is this value
// plus 86'399, for the backend and the anchor alike.
constexpr quint32 kFoscamDay = 1'765'670'400; // 2025-12-14 00:00:00 UTC
constexpr quint32 kReolinkDay = 1'709'593'200; // 2024-03-05 00:00:00 UTC+1
constexpr quint32 kLumoraDay = 1'717'977'600; // 2024-06-10 00:00:00 UTC

// Samples in milliseconds for one row. Rows receive it by value, so the sorting in quantile()
// works on a copy.
struct Figures
{
    std::vector<double> ms;
    void add(double value) { ms.push_back(value); }
    // Nearest-rank quantile without interpolation: it sorts the samples, then takes index floor(q
    // · n), clamped to the last sample. With ten samples, q = 0.5 picks index 5 (the upper of the
    // two middle values) and q = 0.95 gives 9.5, which becomes index 9, the largest. With no
    // samples it returns 0, which row() never prints because it fails the row first.
    double quantile(double q)
    {
        if (ms.empty())
            return 0;
        std::sort(ms.begin(), ms.end());
        return ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))];
    }
};

// Wall time on the steady clock around the whole call, so it includes the event loop that runTask
// spins while the coroutine waits on the network.
double millisecondsOf(const std::function<void()> &work)
{
    const auto start = Steady::now();
    work();
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// Prints one table line whose columns match the header printed in main(): backend median and p95,
// anchor median and p95, then the ratio of the two medians.
void row(const char *recorder, const char *what, Figures backend, Figures anchor)
{
    // A round that never got as far as add() leaves both sets empty. That case is reported as a
    // failure so that a zero from quantile() never shows up as a figure.
    if (backend.ms.empty() || anchor.ms.empty()) {
        bench::verdict().fail(std::string(recorder) + " " + what, "no samples");
        return;
    }
    const double median = backend.quantile(0.5);
    const double anchorMedian = anchor.quantile(0.5);
    // The ratio is printed as 0.00x when the anchor's median is zero, which avoids dividing by
    // zero.
    std::printf("%-8s %-22s %9.2f %9.2f   %9.2f %9.2f   %5.2fx\n", recorder, what, median,
                backend.quantile(0.95), anchorMedian, anchor.quantile(0.95),
                anchorMedian > 0 ? median / anchorMedian : 0.0);
}

// Gives a loopback port with nothing listening on it. The server binds port 0 so the system picks
// a free one, and the listener closes when the server is destroyed on return.
quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// Camera record shared by all three recorders. Only the transport differs between backends, and it
// carries the channel each backend addresses. No password is set here; each backend receives it
// separately.
CameraConfig cameraOf(const QString &name, const QString &host, quint16 port, CameraTransport transport)
{
    CameraConfig camera;
    camera.id = QUuid::createUuid();
    camera.name = name;
    camera.host = host;
    camera.port = port;
    camera.username = QStringLiteral("admin");
    camera.transport = std::move(transport);
    return camera;
}

// The total seconds curl reports for its transfers, in milliseconds.
double curlMilliseconds(const QStringList &arguments, QByteArray *output = nullptr)
{
    // Only curl's own -w time_total counts, so starting the curl process is left out of the
    // anchor's figure.
    QProcess curl;
    curl.start(QStringLiteral("curl"), arguments);
    // A 30 s timeout, a crash or any nonzero exit throws, so a failed anchor never yields a
    // figure.
    if (!curl.waitForFinished(30'000) || curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0)
        throw std::runtime_error("the curl anchor failed (exit status " + std::to_string(curl.exitCode())
                                 + ")");
    const QByteArray out = curl.readAllStandardOutput();
    if (output)
        *output = out;
    // Every transfer chained with --next prints its own "T=" line. Their sum is the time for the
    // whole chain, for example T=0.0012 and T=0.0008 add up to 2.0 ms. Lines that are not "T=",
    // such as a login answer's body, are skipped.
    double total = 0;
    for (const QByteArray &line : out.split('\n')) {
        if (line.startsWith("T="))
            total += line.mid(2).toDouble();
    }
    return total * 1000;
}

// Qt's HTTP client alone (no backend): the requests sent one after another through one
// QNetworkAccessManager, as the backends' transports do, the certificate accepted as it is. Beside
// the backend and the anchor it splits a gap between them into the HTTP client's share and the
// backend's own (reading the answers). Returns the milliseconds and the last answer's body.
double qtHTTPMilliseconds(QNetworkAccessManager &manager, const QList<std::pair<QUrl, QByteArray>> &requests,
                          const QByteArray &bearer = {}, QByteArray *lastBody = nullptr)
{
    // One clock covers every request in the list, so the figure is their total time, waits on the
    // event loop included.
    const auto start = Steady::now();
    for (const auto &[url, body] : requests) {
        QNetworkRequest request(url);
        // HTTP/2 is turned off so that Qt speaks HTTP/1.1 on a kept connection, like the curl and
        // keep-alive anchors.
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        if (!bearer.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + bearer);
        if (!body.isEmpty())
            request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        QNetworkReply *reply = body.isEmpty() ? manager.get(request) : manager.post(request, body);
        // Any certificate error is ignored for this reply, so the simulator's self-signed TLS
        // certificate does not fail the request.
        QObject::connect(reply, &QNetworkReply::sslErrors, reply,
                         [reply](const QList<QSslError> &errors) { reply->ignoreSslErrors(errors); });
        QEventLoop wait;
        QObject::connect(reply, &QNetworkReply::finished, &wait, &QEventLoop::quit);
        // The local loop runs only if the reply has not already finished. Otherwise finished()
        // would have been emitted before it connected, and exec() would never return.
        if (!reply->isFinished())
            wait.exec();
        // The body and error state are read before deleteLater(). The reply is actually deleted
        // once control returns to an event loop.
        const QByteArray answer = reply->readAll();
        const bool failed = reply->error() != QNetworkReply::NoError;
        reply->deleteLater();
        if (failed)
            throw std::runtime_error("Qt's HTTP client alone failed on " + url.toString().toStdString());
        // This is overwritten on every request, so the caller ends up with the last answer's body,
        // such as the Login answer when the list holds only the login.
        if (lastBody)
            *lastBody = answer;
    }
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// One line for the log: where the backend's time goes against the anchor's.
void split(const char *recorder, const char *what, Figures backend, Figures qtHTTP, Figures anchor)
{
    // Breaks the backend's median into the anchor plus two shares. For example, with backend 12,
    // Qt alone 10 and anchor 8, it prints +2.00 ms in the HTTP client and +2.00 ms in the backend.
    // These lines are for the log only and add nothing to the verdict.
    const double b = backend.quantile(0.5), q = qtHTTP.quantile(0.5), a = anchor.quantile(0.5);
    std::printf("%s %s, medians: backend %.2f ms = Qt's HTTP client alone %.2f ms (anchor %.2f ms, so "
                "%+.2f ms in the HTTP client) %+.2f ms in the backend\n",
                recorder, what, b, q, a, q - a, b - q);
}

// --- Foscam NVR ---------------------------------------------------------------------------------

void benchFoscam(int rounds)
{
    // The simulator runs with the fault option "rec-day-mask:5", which the backend and the anchor
    // both meet alike.
    PeerProcess peer;
    const auto ready = peer.start(systemPython(),
                                  { peerScript(QStringLiteral("foscam_nvr.py")), QStringLiteral("--fault"),
                                    QStringLiteral("rec-day-mask:5") });
    if (!ready) {
        bench::verdict().fail("foscam", "the simulator did not start");
        return;
    }
    // Discards whatever the simulator writes after its ready line as soon as it arrives, so that
    // output does not pile up in the process's buffer over the run.
    QObject::connect(&peer.process(), &QProcess::readyReadStandardOutput, &peer.process(),
                     [&] { peer.process().readAllStandardOutput(); });
    const quint16 port = quint16(PeerProcess::field(*ready, QStringLiteral("port")).toUInt());
    // Allocated once and never freed, so the key pair made in the warm-up round lives on for every
    // later round and for every connection the context opens.
    static auto *keypairs = new NVRKeypairCache(nullptr);
    // Open context shared by the backend's pool and by the anchor's own connection: the system
    // clock, the key pair cache and the shared exchange coordinator.
    const NVRWire::OpenContext context { &Clock::system(), keypairs, &NVRExchangeCoordinator::shared() };
    // Four cameras on the same simulator port, told apart only by channel index 0 to 3. The
    // backend is built around the first camera, and the day search uses cameras[1].
    QList<CameraConfig> cameras;
    for (int i = 0; i < 4; ++i)
        cameras.append(
            cameraOf(QStringLiteral("c%1").arg(i), QStringLiteral("127.0.0.1"), port, NVRChannelIndex { i }));

    Figures prepare, prepareAnchor, month, monthAnchor, day, dayAnchor;
    // Round −1 goes through every step but records nothing.
    for (int round = -1; round < rounds; ++round) {
        // A new pool and backend every round, so prepare() starts without a connection and is
        // measured cold.
        NVRControlConnectionPool pool(context);
        FoscamPlaybackBackend::Dependencies dependencies;
        dependencies.pool = &pool;
        dependencies.openContext = context;
        FoscamPlaybackBackend backend(cameras.first(), QStringLiteral("secret"), dependencies);
        const double p = millisecondsOf([&] { runTask(backend.prepare()); });
        // The backend's month for the four cameras. The anchor sends the same request, built by
        // the backend's own recordingDaysQuery(2026, 3).
        const double m = millisecondsOf([&] { runTask(backend.recordingDays(2026, 3, QTimeZone::utc())); });
        const double d
            = millisecondsOf([&] { runTask(backend.segments(cameras[1], kFoscamDay, kFoscamDay + 86'399)); });
        // The backend is torn down before the anchor opens its own connection, so the anchor's
        // figures are not measured alongside the backend's session.
        backend.teardown();

        // Login plus "getSystemTime" on a fresh connection serves as the anchor for the cold
        // prepare().
        std::shared_ptr<NVRControlConnection> connection;
        const double pa = millisecondsOf([&] {
            connection = runTask(NVRControlConnection::open(QStringLiteral("127.0.0.1"), port,
                                                            QStringLiteral("admin"), QStringLiteral("secret"),
                                                            context));
            runTask(connection->systemTime());
        });
        // Paired with the release() once the anchor's two queries have run on this connection.
        connection->retain();
        const double ma = millisecondsOf(
            [&] { runTask(connection->query(FoscamPlaybackBackend::recordingDaysQuery(2026, 3))); });
        const double da = millisecondsOf(
            [&] { runTask(connection->searchRecordings(kFoscamDay, kFoscamDay + 86'399, QSet<int> { 1 })); });
        connection->release();
        if (round < 0)
            continue; // the first round makes the key pair and warms the simulator
        // The six figures are added together, so every row receives the same number of samples.
        prepare.add(p);
        prepareAnchor.add(pa);
        month.add(m);
        monthAnchor.add(ma);
        day.add(d);
        dayAnchor.add(da);
    }
    row("foscam", "cold prepare()", prepare, prepareAnchor);
    row("foscam", "month (4 cameras)", month, monthAnchor);
    row("foscam", "one camera's day", day, dayAnchor);
}

// --- Reolink NVR --------------------------------------------------------------------------------

QByteArray reolinkTime(int day, int hour, int minute, int second)
{
    // Builds a Reolink time object fixed to the catalogue's year and month; only the day and time
    // of day vary.
    return QStringLiteral(R"({"year": 2024, "mon": 3, "day": %1, "hour": %2, "min": %3, "sec": %4})")
        .arg(day)
        .arg(hour)
        .arg(minute)
        .arg(second)
        .toUtf8();
}

// With days true, the search covers the 1st to the 31st with onlyStatus 1, which asks only which
// days have recordings. With days false, it covers the 5th in full with onlyStatus 0, which asks
// for the files themselves.
QByteArray reolinkSearch(int channel, bool days)
{
    const QByteArray start = reolinkTime(days ? 1 : 5, 0, 0, 0);
    const QByteArray end = reolinkTime(days ? 31 : 5, 23, 59, 59);
    return QByteArray(R"([{"cmd": "Search", "action": 0, "param": {"Search": {"channel": )")
        + QByteArray::number(channel) + R"(, "onlyStatus": )" + (days ? "1" : "0")
        + R"(, "streamType": "sub", "StartTime": )" + start + R"(, "EndTime": )" + end + "}}}]";
}

void benchReolink(int rounds)
{
    QTemporaryDir dir;
    const QString catalogue = dir.filePath(QStringLiteral("catalogue.json"));
    {
        // The simulator's catalogue, built in a block so the file is closed, and its data written,
        // before the simulator starts reading it.
        QByteArray files;
        for (int channel = 0; channel < 4; ++channel) {
            QByteArray list;
            // Days 1, 4, … 28 (ten days) and hours 0, 2, … 22 (twelve), each with a 45-minute
            // file, give 120 files per channel and 480 in total.
            for (int day = 1; day <= 28; day += 3) {
                for (int hour = 0; hour < 24; hour += 2)
                    list += QStringLiteral(
                                R"({"start": [2024, 3, %1, %2, 0, 0], "end": [2024, 3, %1, %2, 45, 0]},)")
                                .arg(day)
                                .arg(hour)
                                .toUtf8();
            }
            list.chop(1);
            files += "\"" + QByteArray::number(channel) + "\": [" + list + "],";
        }
        files.chop(1);
        QFile out(catalogue);
        out.open(QIODevice::WriteOnly);
        out.write(R"({"zone": 3600, "files": {)" + files + "}}");
    }
    PeerProcess peer;
    const auto ready = peer.start(
        systemPython(),
        { peerScript(QStringLiteral("reolink_http_peer.py")), QStringLiteral("--catalogue"), catalogue });
    if (!ready) {
        bench::verdict().fail("reolink", "the simulator did not start");
        return;
    }
    QObject::connect(&peer.process(), &QProcess::readyReadStandardOutput, &peer.process(),
                     [&] { peer.process().readAllStandardOutput(); });
    const quint16 port = quint16(PeerProcess::field(*ready, QStringLiteral("port")).toUInt());
    TrustStore trust(dir.filePath(QStringLiteral("trust.conf")));
    URLSessionFetcher fetcher(trust);
    ReolinkPlaybackBackend::Dependencies dependencies;
    dependencies.fetcher = &fetcher;
    // The HTTPS port points at a port nobody listens on and the HTTP port at the simulator, whose
    // API the curl and Qt anchors also use over plain http.
    dependencies.options.ports.reolinkHTTPS = closedPort();
    dependencies.options.ports.reolinkHTTP = port;
    dependencies.options.trust = &trust;
    QList<CameraConfig> cameras;
    // Port 554 and the serial number belong to the camera records. The backend reaches the
    // simulator through the ports set in its dependencies, and the channel index 0 to 3 picks a
    // catalogue entry.
    for (int i = 0; i < 4; ++i)
        cameras.append(cameraOf(QStringLiteral("c%1").arg(i), QStringLiteral("127.0.0.1"), 554,
                                ReolinkNVRChannel { i, QStringLiteral("95270000ABCDEFGH") }));

    const QString api = QStringLiteral("http://127.0.0.1:%1/api.cgi?cmd=").arg(port);
    // Arguments for each command transfer: silent, body discarded, and a "T=" line with curl's
    // total time for curlMilliseconds to add up.
    const QStringList common { QStringLiteral("-s"),
                               QStringLiteral("-o"),
                               QStringLiteral("/dev/null"),
                               QStringLiteral("-w"),
                               QStringLiteral("T=%{time_total}\\n"),
                               QStringLiteral("-H"),
                               QStringLiteral("Content-Type: application/json") };
    const QByteArray loginBody
        = R"([{"cmd": "Login", "action": 0, "param": {"User": {"Version": "0", "userName": "admin", "password": "secret"}}}])";
    const QByteArray logoutBody = R"([{"cmd": "Logout", "action": 0, "param": {}}])";
    // The session token in a "Login" answer.
    auto tokenOf = [](const QByteArray &answer) {
        // Takes the first quoted string after the first "name" key and its colon, which in a Login
        // answer is the token.
        const int at = answer.indexOf("\"name\"");
        const int open = answer.indexOf('"', answer.indexOf(':', at) + 1);
        return QString::fromUtf8(answer.mid(open + 1, answer.indexOf('"', open + 1) - open - 1));
    };
    auto login = [&](QString *token) {
        QByteArray body;
        // There is no "-o" here, so the Login answer's body goes to stdout. The "\n" in front of
        // "T=" puts the time on a line of its own, separate from the JSON.
        const QStringList arguments { QStringLiteral("-s"),
                                      QStringLiteral("-w"),
                                      QStringLiteral("\\nT=%{time_total}\\n"),
                                      QStringLiteral("-H"),
                                      QStringLiteral("Content-Type: application/json"),
                                      QStringLiteral("--data-binary"),
                                      QString::fromUtf8(loginBody),
                                      api + QStringLiteral("Login") };
        // The same output supplies both the login's time and the body the token is read from.
        const double ms = curlMilliseconds(arguments, &body);
        *token = tokenOf(body);
        return ms;
    };
    // One curl, one connection: each command, then "Logout".
    auto commands = [&](const QString &token, const QList<std::pair<QString, QByteArray>> &list) {
        QStringList arguments;
        auto add = [&](const QString &command, const QByteArray &body) {
            // "--next" begins the next transfer inside the same curl run, so every command and the
            // Logout share one curl process and its connection.
            if (!arguments.isEmpty())
                arguments << QStringLiteral("--next");
            arguments << common << QStringLiteral("--data-binary") << QString::fromUtf8(body)
                      << api + command + QStringLiteral("&token=") + token;
        };
        for (const auto &[command, body] : list)
            add(command, body);
        // Logout is always the last transfer, so the anchor pays for a session close just as its
        // login paid for the open.
        add(QStringLiteral("Logout"), logoutBody);
        return curlMilliseconds(arguments);
    };

    // Qt's HTTP client alone: login, the commands, "Logout", as the curl anchor sends them.
    QNetworkAccessManager manager;
    // The token is parsed between the two timed calls, so parsing is not counted. One manager
    // serves every round, which lets Qt reuse its connection.
    auto qtHTTP = [&](const QList<std::pair<QString, QByteArray>> &list) {
        QByteArray answer;
        const double ms = qtHTTPMilliseconds(manager, { { QUrl(api + QStringLiteral("Login")), loginBody } },
                                             {}, &answer);
        const QString token = tokenOf(answer);
        QList<std::pair<QUrl, QByteArray>> requests;
        for (const auto &[command, body] : list)
            requests.append({ QUrl(api + command + QStringLiteral("&token=") + token), body });
        requests.append({ QUrl(api + QStringLiteral("Logout&token=") + token), logoutBody });
        return ms + qtHTTPMilliseconds(manager, requests);
    };

    // Qt's own figures are kept only for prepare and month, which are the two rows split()
    // explains.
    Figures prepare, prepareAnchor, month, monthAnchor, day, dayAnchor, prepareQt, monthQt;
    for (int round = -1; round < rounds; ++round) {
        // A new backend on every round keeps prepare() cold. Cameras and dependencies are shared
        // across rounds.
        ReolinkPlaybackBackend backend(cameras, QStringLiteral("secret"), dependencies);
        const double p = millisecondsOf([&] { runTask(backend.prepare()); });
        // The zone passed, 3600 s, is the same offset as the catalogue's "zone".
        const double m = millisecondsOf([&] { runTask(backend.recordingDays(2024, 3, QTimeZone(3600))); });
        const double d = millisecondsOf(
            [&] { runTask(backend.segments(cameras[1], kReolinkDay, kReolinkDay + 86'399)); });
        backend.teardown();

        // Each anchor figure is a fresh login plus its commands and Logout, so every anchor pays
        // for a session of its own.
        QString token;
        double pa = login(&token);
        pa += commands(
            token, { { QStringLiteral("GetTime"), R"([{"cmd": "GetTime", "action": 0, "param": {}}])" } });
        double ma = login(&token);
        // Four whole-month status searches, one per channel, in a single curl run. The same list
        // is reused for Qt's measurement.
        QList<std::pair<QString, QByteArray>> searches;
        for (int channel = 0; channel < 4; ++channel)
            searches.append({ QStringLiteral("Search"), reolinkSearch(channel, true) });
        ma += commands(token, searches);
        double da = login(&token);
        da += commands(token, { { QStringLiteral("Search"), reolinkSearch(1, false) } });
        const double pq
            = qtHTTP({ { QStringLiteral("GetTime"), R"([{"cmd": "GetTime", "action": 0, "param": {}}])" } });
        const double mq = qtHTTP(searches);
        // Round −1 warms the simulator, curl and the Qt manager; its figures are dropped.
        if (round < 0)
            continue;
        prepareQt.add(pq);
        monthQt.add(mq);
        prepare.add(p);
        prepareAnchor.add(pa);
        month.add(m);
        monthAnchor.add(ma);
        day.add(d);
        dayAnchor.add(da);
    }
    row("reolink", "cold prepare()", prepare, prepareAnchor);
    row("reolink", "month (4 cameras)", month, monthAnchor);
    row("reolink", "one camera's day", day, dayAnchor);
    split("reolink", "cold prepare()", prepare, prepareQt, prepareAnchor);
    split("reolink", "month (4 cameras)", month, monthQt, monthAnchor);
}

// --- Lumora NVR ---------------------------------------------------------------------------------

void benchLumora(int rounds)
{
    PeerProcess peer;
    QStringList simulator { peerScript(QStringLiteral("lumora_nvr.py")) };
    // An option the simulator rejects makes it exit before its ready line, so start() fails and
    // this recorder's rows fail.
    if (bench::breakOnPurpose())
        simulator << QStringLiteral("--no-such-option");
    // Waits up to 60 s for the "READY" line; its fields give the port and the certificate
    // fingerprint.
    const auto ready = peer.start(systemPython(), simulator, QStringLiteral("READY"), 60s);
    if (!ready) {
        bench::verdict().fail("lumora", "the simulator did not start");
        return;
    }
    QObject::connect(&peer.process(), &QProcess::readyReadStandardOutput, &peer.process(),
                     [&] { peer.process().readAllStandardOutput(); });
    const quint16 port = quint16(PeerProcess::field(*ready, QStringLiteral("port")).toUInt());
    const QString fingerprint = PeerProcess::field(*ready, QStringLiteral("fingerprint"));
    // Each camera's channel carries the simulator's port and fingerprint. The 8322 in the camera
    // record is not the port the simulator listens on. One id contains a slash, so its path must
    // be escaped.
    QList<CameraConfig> cameras;
    for (const QString &id :
         { QStringLiteral("cam1"), QStringLiteral("cam3"), QStringLiteral("yard/2"), QStringLiteral("odd") })
        cameras.append(cameraOf(id, QStringLiteral("127.0.0.1"), 8322,
                                LumoraNVRChannel { id, port, fingerprint, false }));
    const QDateTime june = QDate(2024, 6, 1).startOfDay(QTimeZone::utc());

    // The anchor's client, started once: its connection stays open across the rounds.
    QProcess client;
    // The client's stderr is passed through to this process's. Its stdout carries only the replies
    // read by the lambda below.
    client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    client.start(systemPython(),
                 { QStringLiteral(DAZE_SOURCE_DIR "/bench/tools/https_keepalive.py"),
                   QStringLiteral("127.0.0.1"), QString::number(port), QStringLiteral("device-token") });
    int reconnects = 0;
    // Protocol with the keep-alive client: one line of space-separated paths goes in, and one line
    // "T=<ms> …" comes back, ending in "reconnected" when it had to open a new connection. The
    // value is taken as it stands, already in milliseconds, without the ×1000 that
    // curlMilliseconds applies.
    auto curl = [&](const QStringList &paths) {
        client.write(paths.join(u' ').toUtf8() + '\n');
        // A partial line keeps the loop waiting for more. Thirty seconds without any new output
        // throws.
        while (!client.canReadLine())
            if (!client.waitForReadyRead(30'000))
                throw std::runtime_error("the keep-alive anchor did not answer");
        const QByteArray line = client.readLine().trimmed();
        if (!line.startsWith("T="))
            throw std::runtime_error("the keep-alive anchor failed: " + line.toStdString());
        if (line.endsWith("reconnected"))
            ++reconnects;
        return line.mid(2).split(' ').first().toDouble();
    };
    // The month is June 1st at 00:00 UTC up to the same instant one month later.
    const qint64 from = june.toSecsSinceEpoch();
    const qint64 to = june.addMonths(1).toSecsSinceEpoch();
    QStringList monthPaths;
    for (const QString &id : { QStringLiteral("cam1"), QStringLiteral("cam3"), QStringLiteral("yard%2F2"),
                               QStringLiteral("odd") })
        monthPaths
            // One pass: the escaped "%2F" in an id must not be taken for a place-marker.
            << QStringLiteral("cameras/%1/recordings?stream=main&from=%2&to=%3")
                   .arg(id, QString::number(from), QString::number(to));
    const QStringList dayPaths {
        QStringLiteral("cameras/cam1/recordings?stream=main&from=%1&to=%2")
            .arg(kLumoraDay)
            .arg(kLumoraDay + 86'400),
        QStringLiteral("cameras/cam1/events?from=%1&to=%2").arg(kLumoraDay).arg(kLumoraDay + 86'400)
    };

    // The event id is the same value used in the anchor's snapshot path, so backend and anchor
    // fetch the same snapshot.
    PlaybackEvent event;
    event.id = kLumoraDay;
    event.hasSnapshot = true;
    // Qt's HTTP client alone on the anchor's paths, its connection kept as the anchor's is.
    QNetworkAccessManager manager;
    // Same paths and bearer token as the anchor, through one manager kept across rounds, so its
    // connection is reused the way the anchor's is.
    auto qtHTTP = [&](const QStringList &paths) {
        QList<std::pair<QUrl, QByteArray>> requests;
        for (const QString &path : paths)
            requests.append({ QUrl(QStringLiteral("https://127.0.0.1:%1/api/v1/").arg(port) + path), {} });
        return qtHTTPMilliseconds(manager, requests, "device-token");
    };

    Figures prepare, prepareAnchor, month, monthAnchor, day, dayAnchor, snapshot, snapshotAnchor, prepareQt,
        monthQt, dayQt, snapshotQt;
    for (int round = -1; round < rounds; ++round) {
        // A new backend every round, so prepare() starts without state from earlier rounds.
        LumoraNVRPlaybackBackend backend(cameras, QStringLiteral("device-token"));
        const double p = millisecondsOf([&] { runTask(backend.prepare()); });
        const double m = millisecondsOf([&] { runTask(backend.recordingDays(2024, 6, QTimeZone::utc())); });
        // The backend's day is two calls, segments and events, to match the anchor's two day
        // paths.
        const double d = millisecondsOf([&] {
            runTask(backend.segments(cameras[0], kLumoraDay, kLumoraDay + 86'399));
            runTask(backend.events(cameras[0], kLumoraDay, kLumoraDay + 86'399));
        });
        const double s = millisecondsOf([&] { runTask(backend.snapshot(cameras[0], event, nullptr)); });
        const double pa = curl({ QStringLiteral("info") });
        const double ma = curl(monthPaths);
        const double da = curl(dayPaths);
        const QString snapshotPath = QStringLiteral("cameras/cam1/events/%1/snapshot").arg(kLumoraDay);
        const double sa = curl({ snapshotPath });
        const double pq = qtHTTP({ QStringLiteral("info") });
        const double mq = qtHTTP(monthPaths);
        const double dq = qtHTTP(dayPaths);
        const double sq = qtHTTP({ snapshotPath });
        if (round < 0)
            continue;
        prepareQt.add(pq);
        monthQt.add(mq);
        dayQt.add(dq);
        snapshotQt.add(sq);
        prepare.add(p);
        prepareAnchor.add(pa);
        month.add(m);
        monthAnchor.add(ma);
        day.add(d);
        dayAnchor.add(da);
        snapshot.add(s);
        snapshotAnchor.add(sa);
    }
    // The first round opened the anchor's connection; a later reconnect put a handshake in.
    if (reconnects > 1)
        std::printf("lumora anchor: the connection was opened %d times\n", reconnects);
    // Closing stdin tells the client to finish. If it has not exited within 3 s, it is killed.
    client.closeWriteChannel();
    if (!client.waitForFinished(3000))
        client.kill();
    row("lumora", "prepare()", prepare, prepareAnchor);
    row("lumora", "month (4 cameras)", month, monthAnchor);
    row("lumora", "one camera's day", day, dayAnchor);
    row("lumora", "snapshot", snapshot, snapshotAnchor);
    split("lumora", "prepare()", prepare, prepareQt, prepareAnchor);
    split("lumora", "month (4 cameras)", month, monthQt, monthAnchor);
    split("lumora", "one camera's day", day, dayQt, dayAnchor);
    split("lumora", "snapshot", snapshot, snapshotQt, snapshotAnchor);
}

} // namespace

int main(int argc, char **argv)
{
    // Only QCoreApplication is used, since this program shows no widgets.
    QCoreApplication app(argc, argv);
    if (argc > 2 || (argc == 2 && std::atoi(argv[1]) < 1))
        bench::usage("recorder_bench [rounds]");
    // The argument check above lets only a positive count through; with no argument, ten rounds
    // are run.
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    // The header's column widths match the format in row(), so the figures line up under it.
    std::printf("%-8s %-22s %9s %9s   %9s %9s   %6s\n", "recorder", "what (ms)", "median", "p95", "anchor",
                "p95", "ratio");
    // The recorders run one after another, each with its own simulator and its own name for the
    // verdict.
    bench::guarded("foscam", [&] { benchFoscam(rounds); });
    bench::guarded("reolink", [&] { benchReolink(rounds); });
    bench::guarded("lumora", [&] { benchLumora(rounds); });
    return bench::verdict().exitCode();
}

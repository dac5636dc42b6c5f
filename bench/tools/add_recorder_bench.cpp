// The add-recorder sheet against the recorder simulators, in one run:
//
//   foscam   discovery of a 32-channel Foscam NVR (session open, channel list, 32 getIPCList
//            queries, close) beside the session open alone and 32 getIPCList queries on an open
//            session (goal: discovery minus the open at most 1.2 times the 32 queries)
//   lists    a Reolink NVR of 64 online channels and a Lumora NVR server of 200 cameras shown
//            in the sheet: the time from the event loop waking up for the last answer until the
//            list is built (goal: 50 ms), and the longest main-thread stall over the whole
//            discovery, seen by a 2 ms timer (goal: 16 ms); the sheet is opened from a shown
//            settings sheet, as the application opens it, on an X server with a window manager
//
//   add_recorder_bench [--runs 5]
//
// Without --here it starts itself again under `xvfb-run -a` (screen 1920x1080x24) and runs
// openbox there, so the sheet's resize, expose and repaint cost what they cost on a user's screen.
// Exit status as in Verdict.h: a simulator that did not start, a failed request or a list that
// never came (or came short) fails its case. With DAZE_BENCH_BREAK=1 the sheet's Reolink port
// is a closed one.
#include "App/AppModel.h"
#include "Net/TrustStore.h"
#include "Net/URLSessionFetcher.h"
#include "Protocols/NVR/NVRControlSession.h"
#include "Storage/MemoryCredentialStore.h"
#include "Storage/MemoryKeyValueStore.h"
#include "Storage/SettingsStore.h"
#include "TestServer.h"
#include "UI/Settings/AddNVRView.h"
#include "UI/Settings/SettingsView.h"
#include "Verdict.h"
#include "support/RunTask.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPointer>
#include <QPushButton>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using namespace daze;
using namespace std::chrono_literals;
using daze::bench::waitUntil;

namespace {

QString python()
{
    return QFileInfo::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                                 : QStringLiteral("python3");
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// A simulator started with its arguments; its READY line's fields are kept, the rest dropped.
class Peer
{
public:
    bool start(const QString &script, const QStringList &args)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(python(),
                        QStringList { QStringLiteral(DAZE_SOURCE_DIR "/tests/peers/") + script } + args);
        waitUntil(
            [&] {
                while (m_process.canReadLine()) {
                    const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
                    if (line.startsWith(QLatin1String("READY")))
                        m_ready = line;
                }
                return !m_ready.isEmpty() || m_process.state() == QProcess::NotRunning;
            },
            60s);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { m_process.readAll(); });
        return !m_ready.isEmpty();
    }
    QString field(const QString &key) const
    {
        for (const QString &part : m_ready.split(u' '))
            if (part.startsWith(key + u'='))
                return part.mid(key.size() + 1);
        return {};
    }
    void write(const QByteArray &line) { m_process.write(line + '\n'); }
    ~Peer()
    {
        m_process.closeWriteChannel();
        m_process.kill();
        m_process.waitForFinished(3000);
    }

private:
    QProcess m_process;
    QString m_ready;
};

double msSince(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

void benchFoscam(int runs)
{
    Peer nvr;
    if (!nvr.start(QStringLiteral("foscam_nvr.py"),
                   { QStringLiteral("--fault"), QStringLiteral("series-count:32@CTRL") })) {
        bench::verdict().fail("foscam", "the simulator did not start");
        return;
    }
    const quint16 port = quint16(nvr.field(QStringLiteral("port")).toUInt());
    const QString host = QStringLiteral("127.0.0.1");
    AppModelServices services;
    services.detectionDefaults = std::make_shared<MemoryKeyValueStore>();
    AppModel model(std::make_shared<MemoryCredentialStore>(),
                   std::make_shared<SettingsStore>(std::make_shared<MemoryKeyValueStore>()), false,
                   std::move(services));
    std::vector<double> opens, queries, discoveries;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer timer;
        timer.start();
        auto session = test::runTask(
            NVRControlSession::open(host, port, QStringLiteral("admin"), QStringLiteral("secret")), 60s);
        opens.push_back(msSince(timer));
        timer.restart();
        for (int channel = 0; channel < 32; ++channel)
            test::runTask(session->cameraInfo(channel), 60s);
        queries.push_back(msSince(timer));
        session->close();
        session.reset();

        timer.restart();
        const FoscamNVRDiscovery discovery = test::runTask(
            model.discoverFoscamNVR(host, port, QStringLiteral("admin"), QStringLiteral("secret")), 60s);
        discoveries.push_back(msSince(timer));
        if (discovery.channels.size() + discovery.skippedDisabled != 32) {
            bench::verdict().fail("foscam",
                                  std::to_string(discovery.channels.size()) + " channels listed, "
                                      + std::to_string(discovery.skippedDisabled) + " skipped, of 32");
            return;
        }
        bench::spinFor(200ms); // the session closes behind the discovery
    }
    const double open = median(opens), walk = median(queries), discover = median(discoveries);
    if ((discover - open) / walk > 1.2)
        bench::verdict().miss("foscam", "(discovery - open) / queries over 1.2");
    std::printf(
        "foscam: open %.1f ms, 32 getIPCList %.1f ms, discovery %.1f ms; (discovery - open) / queries "
        "= %.2f (goal <= 1.2)\n",
        open, walk, discover, (discover - open) / walk);
}

// Times one discovery through the sheet: from the last wake-up of the event loop before the list
// is there until it is, and the longest gap between ticks of a 2 ms timer while it ran.
struct ListTiming
{
    double listed = 0;
    double longestStall = 0;
    int rows = 0;
    QSize before, after; // the sheet's size before the discovery and once the list is shown
};

ListTiming timeList(AddNVRView &view)
{
    QElapsedTimer clock;
    clock.start();
    double lastWake = 0;
    double listedAt = -1;
    double wokeAt = 0;
    double lastTick = 0;
    double longest = 0;
    auto *dispatcher = QAbstractEventDispatcher::instance();
    const auto awake
        = QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, [&] { lastWake = msSince(clock); });
    const quint64 before = view.state().answerGeneration();
    // After the view's own slot: the list is built when this runs.
    const auto listed = QObject::connect(&view.state(), &AddNVRModel::changed, [&] {
        if (listedAt < 0 && view.state().answerGeneration() != before) {
            listedAt = msSince(clock);
            wokeAt = lastWake;
        }
    });
    QTimer ticks;
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        const double now = msSince(clock);
        longest = std::max(longest, now - lastTick);
        lastTick = now;
    });
    ticks.start(2);
    lastTick = msSince(clock);
    const QSize sizeBefore = view.size();
    view.state().pressMainButton();
    waitUntil([&] { return view.state().state().kind != AddNVRModel::DiscoveryState::Kind::discovering; },
              120s);
    QObject::disconnect(awake);
    QObject::disconnect(listed);
    return { listedAt < 0 ? -1 : listedAt - wokeAt, longest, view.rowCount(), sizeBefore, view.size() };
}

// Both list cases fail together when what they share is missing.
void failLists(const char *why)
{
    bench::verdict().fail("reolink list", why);
    bench::verdict().fail("lumora list", why);
}

void report(const char *what, const std::vector<ListTiming> &timings, int expected)
{
    std::vector<double> listed, stalls;
    int rows = 0;
    int resized = 0;
    for (const ListTiming &t : timings) {
        if (t.listed < 0 || t.rows != expected) {
            bench::verdict().fail(what,
                                  t.listed < 0
                                      ? std::string("the list never came")
                                      : std::to_string(t.rows) + " rows of " + std::to_string(expected));
            return;
        }
        listed.push_back(t.listed);
        stalls.push_back(t.longestStall);
        rows = t.rows;
        resized += t.before != t.after;
    }
    if (timings.empty()) {
        bench::verdict().fail(what, "no samples");
        return;
    }
    if (median(listed) > 50 || *std::max_element(stalls.begin(), stalls.end()) > 16)
        bench::verdict().miss((QString::fromLatin1(what).section(u' ', 0, 0) + QStringLiteral(" list of ")
                               + QString::fromLatin1(what).section(u' ', 1))
                                  .toStdString(),
                              "listed over 50 ms after the answer or a stall over 16 ms");
    std::printf(
        "%s: %d rows; listed %.1f ms after the answer (median; worst %.1f; goal 50), longest main-thread "
        "stall %.1f ms (median; worst %.1f; goal 16); sheet %dx%d, resized by the list in %d of %zu runs\n",
        what, rows, median(listed), *std::max_element(listed.begin(), listed.end()), median(stalls),
        *std::max_element(stalls.begin(), stalls.end()), timings.back().after.width(),
        timings.back().after.height(), resized, timings.size());
}

void benchLists(int runs)
{
    QTemporaryDir dir;
    TrustStore trust(dir.filePath(QStringLiteral("pins.conf")));
    URLSessionFetcher fetcher(trust);

    // 64 online channels, each with its encoder table.
    QJsonArray status;
    QJsonObject enc;
    for (int channel = 0; channel < 64; ++channel) {
        status.append(
            QJsonObject { { QStringLiteral("channel"), channel },
                          { QStringLiteral("online"), 1 },
                          { QStringLiteral("name"), QStringLiteral("Camera %1").arg(channel + 1) } });
        enc.insert(QString::number(channel),
                   QJsonObject { { QStringLiteral("mainStream"),
                                   QJsonObject { { QStringLiteral("size"), QStringLiteral("2560*1440") },
                                                 { QStringLiteral("vType"), QStringLiteral("h265") },
                                                 { QStringLiteral("frameRate"), 20 } } } });
    }
    QTemporaryFile scenario;
    scenario.open();
    scenario.write(
        QJsonDocument(QJsonObject { { QStringLiteral("DevInfo"),
                                      QJsonObject { { QStringLiteral("type"), QStringLiteral("NVR") },
                                                    { QStringLiteral("model"), QStringLiteral("RLN64") } } },
                                    { QStringLiteral("status"), status },
                                    { QStringLiteral("Enc"), enc } })
            .toJson());
    scenario.flush();
    Peer reolink;
    if (!reolink.start(QStringLiteral("reolink_http_peer.py"),
                       { QStringLiteral("--scenario"), scenario.fileName() })) {
        bench::verdict().fail("reolink list", "the simulator did not start");
        return;
    }
    Peer lumora;
    if (!lumora.start(QStringLiteral("lumora_nvr.py"), {})) {
        bench::verdict().fail("lumora list", "the simulator did not start");
        return;
    }
    QJsonArray cameras;
    for (int i = 0; i < 200; ++i)
        cameras.append(QJsonObject {
            { QStringLiteral("id"), QStringLiteral("cam%1").arg(i) },
            { QStringLiteral("name"), QStringLiteral("Camera %1").arg(i) },
            { QStringLiteral("streams"), QJsonArray { QStringLiteral("main"), QStringLiteral("sub") } } });
    lumora.write(QJsonDocument(QJsonObject { { QStringLiteral("camera_list"), cameras } })
                     .toJson(QJsonDocument::Compact));

    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost);
    AppModelServices services;
    services.detectionDefaults = std::make_shared<MemoryKeyValueStore>();
    services.trustStore = &trust;
    services.management.fetcher = &fetcher;
    services.management.probe.trust = &trust;
    services.management.probe.ports.reolinkHTTP
        = bench::portOrClosed(quint16(reolink.field(QStringLiteral("port")).toUInt()));
    services.management.probe.ports.reolinkHTTPS = closed.serverPort();
    AppModel model(std::make_shared<MemoryCredentialStore>(),
                   std::make_shared<SettingsStore>(std::make_shared<MemoryKeyValueStore>()), false,
                   std::move(services));
    closed.close();

    // The settings sheet the add-recorder sheet opens over, as in the application.
    SettingsView settings(model);
    settings.resize(900, 700);
    settings.show();
    if (!waitUntil([&] { return settings.windowHandle() && settings.windowHandle()->isExposed(); }, 10s)) {
        failLists("the settings sheet was never shown");
        return;
    }
    std::vector<ListTiming> reolinkTimes, lumoraTimes;
    for (int run = 0; run < runs; ++run) {
        settings.addNVR();
        const QPointer<AddNVRView> sheet = settings.addNVRSheet();
        if (!sheet
            || !waitUntil([&] { return sheet->windowHandle() && sheet->windowHandle()->isExposed(); }, 10s)) {
            failLists("the add-recorder sheet was never shown");
            return;
        }
        bench::spinFor(300ms); // its first paint and the window manager's frame come before the timing
        AddNVRView &view = *sheet;
        AddNVRModel &state = view.state();
        state.setHost(QStringLiteral("127.0.0.1"));
        state.setUsername(QStringLiteral("admin"));
        state.setPassword(QStringLiteral("secret"));
        reolinkTimes.push_back(timeList(view));

        state.setVendor(AddNVRModel::Vendor::lumora);
        state.setPort(lumora.field(QStringLiteral("port")));
        state.pressMainButton(); // the certificate
        waitUntil([&] { return state.lumoraCertificate().has_value(); }, 60s);
        bench::spinFor(300ms);
        lumoraTimes.push_back(timeList(view));
        // Closed as "Close" closes it; its deferred delete would wait for a main event loop this
        // tool never runs, and the settings sheet opens no second one while it lives.
        view.reject();
        delete sheet.data();
    }
    report("reolink 64 channels", reolinkTimes, 64);
    report("lumora 200 cameras", lumoraTimes, 200);
}

} // namespace

int main(int argc, char **argv)
{
    bool here = false;
    for (int i = 1; i < argc; ++i)
        here = here || std::string(argv[i]) == "--here";
    if (!here)
        bench::runUnderXvfb(argc, argv);
    QApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
    int runs = 5;
    QStringList args = app.arguments();
    args.removeAll(QStringLiteral("--here"));
    if (args.size() == 3 && args[1] == u"--runs" && args[2].toInt() >= 1)
        runs = args[2].toInt();
    else if (args.size() != 1)
        bench::usage("add_recorder_bench [--runs N]");
    QProcess openbox;
    openbox.start(QStringLiteral("openbox"), { QStringLiteral("--sm-disable") });
    if (!openbox.waitForStarted(5000)) {
        failLists("no window manager (openbox) started");
    }
    bench::spinFor(500ms);
    bench::guarded("foscam", [&] { benchFoscam(runs); });
    if (openbox.state() == QProcess::Running)
        bench::guarded("lists", [&] { benchLists(runs); });
    openbox.kill();
    openbox.waitForFinished(3000);
    return bench::verdict().exitCode();
}

// Live detections end to end, against the Lumora NVR simulator (--live) and the recording
// notification server (tests/peers/notification_server.py) on the session bus; run it under
// scripts/with-services.sh:
// - latency from a detection written into the stream to the Notify call at the notification
//   server, p50/p95, beside `curl -N` reading the same stream (goal: p95 at most curl's + 20 ms);
// - main-thread CPU while the server sends 1,000 events/s;
// - resident memory after 100,000 start/end pairs, and after 100,000 unended starts followed by a
//   reconnection over 60 s later (goal: growth at most 2 MiB each).
#include "App/DetectionMonitor.h"
#include "App/SystemDetectionNotifier.h"
#include "Base/Clock.h"
#include "Storage/MemoryCredentialStore.h"
#include "Storage/MemoryKeyValueStore.h"

#include "../tests/support/TestClocks.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <unistd.h>

using namespace daze;

namespace {

// The same id is used for the camera config, the stored token and the NVR's camera mapping, so the
// monitor can tie incoming events to the stored credential.
const QUuid kCamera = QUuid::fromString(QStringLiteral("{11111111-2222-3333-4444-555555555555}"));

// A peer whose stdout lines are counted as they come, with the time each matching one arrived.
struct Peer
{
    QProcess process;
    // Holds the tail of the output after the last newline until the rest of that line arrives.
    QByteArray pending;
    // Every complete line since start, kept for counting; never cleared.
    QList<QByteArray> lines;
    QElapsedTimer *clock = nullptr;
    // Each line with the shared clock's reading when it arrived; the latency loop clears it after
    // every detection.
    QList<std::pair<QByteArray, qint64>> arrivals;

    // Stderr is passed through to the console, while stdout is split into lines, each stamped with
    // the shared clock as soon as Qt reports it readable.
    bool start(const QString &program, const QStringList &args, QElapsedTimer *timer)
    {
        clock = timer;
        process.setProgram(program);
        process.setArguments(args);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [this] {
            pending += process.readAllStandardOutput();
            qsizetype end;
            while ((end = pending.indexOf('\n')) >= 0) {
                const QByteArray line = pending.left(end);
                pending.remove(0, end + 1);
                arrivals.append({ line, clock->nsecsElapsed() });
                lines.append(line);
            }
        });
        process.start();
        return process.waitForStarted();
    }
    // The curl and notification peers die when their block ends, and the simulator when main
    // returns.
    ~Peer()
    {
        process.kill();
        process.waitForFinished(5000);
    }
    // Scans every line ever received, so each call costs time in proportion to the output so far.
    qsizetype count(const QByteArray &prefix) const
    {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const QByteArray &l) { return l.startsWith(prefix); });
    }
};

// Pumps the event loop, blocking at most 5 ms per turn, until done() holds; gives false after ms
// milliseconds (30 s by default). A condition already true returns at once.
bool spinUntil(const std::function<bool()> &done, int ms = 30000)
{
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

// The second field of statm is resident pages: 25,600 pages of 4096 bytes read as 100 MiB. An
// unreadable file reads as 0.
double residentMiB()
{
    FILE *f = std::fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// CPU time of the calling thread alone, so other threads' work is not counted.
double threadCpuSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Takes a copy, sorts it and picks index floor(p × n) clamped to the last: with 100 values, p =
// 0.95 picks index 95 and p = 0.5 index 50. Empty input gives 0.
double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

// Finds a space-separated key=value token: key "port" in "READY port=8443 fingerprint=AB" gives
// "8443"; an absent key gives an empty array.
QByteArray field(const QByteArray &line, const QByteArray &key)
{
    for (const QByteArray &part : line.split(' ')) {
        if (part.startsWith(key + '='))
            return part.mid(key.size() + 1);
    }
    return {};
}

// The simulator's port and certificate fingerprint are carried by the NVR channel transport on
// channel "cam1", separate from the config's own port.
CameraConfig camera(quint16 port, const QString &fingerprint)
{
    CameraConfig c;
    c.id = kCamera;
    c.name = QStringLiteral("Porch");
    c.host = QStringLiteral("127.0.0.1");
    c.port = 8322;
    c.transport = LumoraNVRChannel { QStringLiteral("cam1"), port, fingerprint, false };
    return c;
}

// Waits until one more line starting with OK has arrived than before the write, so each command is
// acknowledged before the next is sent.
void control(Peer &peer, const QByteArray &json)
{
    const qsizetype before = peer.count("OK");
    peer.process.write(json + '\n');
    spinUntil([&] { return peer.count("OK") > before; });
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // each figure as soon as it is measured
    int status = 0; // as bench/tools/Verdict.h: 3 when a case could not be measured
    // One clock shared by every peer and by the send times, so arrival stamps and send stamps can
    // be subtracted.
    QElapsedTimer clock;
    clock.start();

    Peer sim;
    sim.start(QStringLiteral("/usr/bin/python3"),
              { QStringLiteral(DAZE_SOURCE_DIR "/tests/peers/lumora_nvr.py"), QStringLiteral("--live") },
              &clock);
    if (!spinUntil([&] { return sim.count("READY") > 0; })) {
        std::puts("FAILED: detection: the simulator did not start");
        return 3;
    }
    const QByteArray ready = sim.lines.first();
    // Port and fingerprint come from the key=value tokens of the first output line.
    const quint16 port = quint16(field(ready, "port").toUInt());
    const QString fingerprint = QString::fromLatin1(field(ready, "fingerprint"));
    // The token is stored under the camera's id; the curl reader sends the same token in its
    // header.
    auto credentials = std::make_shared<MemoryCredentialStore>();
    (void)credentials->setPassword(QStringLiteral("device-token"), kCamera);

    // ---- latency beside curl ----
    if (qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS")) {
        Peer recorder;
        recorder.start(QStringLiteral("/usr/bin/python3"),
                       { QStringLiteral(DAZE_SOURCE_DIR "/tests/peers/notification_server.py") }, &clock);
        spinUntil([&] { return recorder.count("READY") > 0; });
        DetectionMonitor monitor(std::make_shared<MemoryKeyValueStore>());
        monitor.setNotifier(std::make_shared<SystemDetectionNotifier>(&monitor));
        // The monitor and curl each open a live stream; the wait for two LIVE OPEN lines below
        // makes sure both listen before the first detection is sent.
        monitor.follow({ camera(port, fingerprint) }, credentials);
        Peer curl;
        curl.start(QStringLiteral("curl"),
                   { QStringLiteral("-skN"), QStringLiteral("-H"),
                     QStringLiteral("Accept: text/event-stream"), QStringLiteral("-H"),
                     QStringLiteral("Authorization: Bearer device-token"),
                     QStringLiteral("https://127.0.0.1:%1/api/v1/events/stream").arg(port) },
                   &clock);
        spinUntil([&] { return sim.count("LIVE OPEN") >= 2; });
        // The first post also asks for the capabilities: left out of the figures.
        std::vector<double> ours, curls;
        int lost = 0;
        // 101 detections in all: the first is discarded, so at most 100 figures per reader.
        for (int i = 0; i <= 100; ++i) {
            // Notify calls counted before this detection, so the wait below looks for a new one.
            const qsizetype notifies = recorder.count("{\"call\": \"Notify\"");
            const QByteArray id = QByteArray::number(1000 + i);
            const qint64 sent = clock.nsecsElapsed();
            sim.process.write("{\"detect\": {\"id\": " + id
                              + ", \"camera\": \"cam1\", \"kind\": \"person\", \"start\": 0}}\n");
            // The start of this detection's JSON, used to find its line in curl's output.
            const QByteArray mark = "{\"id\": " + id + ",";
            // A 30 s timeout leaves one or both arrival times at zero, which counts as lost below.
            spinUntil([&] {
                return recorder.count("{\"call\": \"Notify\"") > notifies
                    && std::any_of(curl.lines.begin(), curl.lines.end(),
                                   [&](const QByteArray &l) { return l.contains(mark); });
            });
            qint64 notifyAt = 0, curlAt = 0;
            for (const auto &[line, at] : recorder.arrivals) {
                // Only the first Notify stamped after the send counts.
                if (line.startsWith("{\"call\": \"Notify\"") && at > sent && !notifyAt)
                    notifyAt = at;
            }
            for (const auto &[line, at] : curl.arrivals) {
                if (line.contains(mark))
                    curlAt = at;
            }
            if (i > 0 && (!notifyAt || !curlAt)) {
                ++lost; // a detection that never came must not read as a time
            } else if (i > 0) {
                ours.push_back(double(notifyAt - sent) / 1e6);
                curls.push_back(double(curlAt - sent) / 1e6);
            }
            // Only the stamped arrivals are cleared, so the next detection sees just its own lines
            // while the counts keep working.
            recorder.arrivals.clear();
            curl.arrivals.clear();
        }
        // A single lost detection fails the whole latency figure rather than skewing the
        // percentiles.
        if (lost || ours.empty()) {
            std::printf(
                "FAILED: latency detection -> Notify: %d of 100 detections reached no Notify or no curl\n",
                lost);
            status = 3;
        } else {
            std::printf(
                "latency detection -> Notify: p50 %.1f ms, p95 %.1f ms; curl -N: p50 %.1f ms, p95 %.1f "
                "ms (%zu events)\n",
                percentile(ours, 0.5), percentile(ours, 0.95), percentile(curls, 0.5),
                percentile(curls, 0.95), ours.size());
        }

        // ---- main-thread CPU at 1,000 events/s (kinds that notify nobody) ----
        const double cpuBefore = threadCpuSeconds();
        // Every 100 ms one batch of 100 events is sent, giving 1,000 events/s for about 5 s,
        // roughly 50 batches.
        QElapsedTimer window;
        window.start();
        int batch = 0;
        qint64 next = 0;
        while (window.elapsed() < 5000) {
            if (window.elapsed() >= next) {
                QByteArray events = "{\"detect\": [";
                for (int j = 0; j < 100; ++j) {
                    // j / 2 gives each id twice, first as a start and then (odd j) with an end:
                    // batch 0 uses ids 100000..100049, batch 1 starts at 100050, so batches never
                    // overlap.
                    const int id = 100000 + batch * 50 + j / 2;
                    events += (j ? ", " : "") + QByteArray("{\"id\": ") + QByteArray::number(id)
                        + ", \"camera\": \"cam1\", \"kind\": \"motion\", \"start\": 0"
                        + (j % 2 ? ", \"end\": 0}" : "}");
                }
                sim.process.write(events + "]}\n");
                ++batch;
                next += 100;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        // Printed as a share of one core: 0.25 s of CPU over 5.0 s of wall time reads as 5.0 %.
        const double cpu = threadCpuSeconds() - cpuBefore;
        std::printf("main thread at 1,000 events/s: %.1f %% of one core (%d events in %.1f s)\n",
                    100.0 * cpu / (double(window.elapsed()) / 1000.0), batch * 100,
                    double(window.elapsed()) / 1000.0);
    } else {
        // Skipped cases are not measured: their lines say so and the exit status follows.
        std::puts("FAILED: latency detection -> Notify: no session bus (run under scripts/with-services.sh)");
        std::puts(
            "FAILED: main thread at 1,000 events/s: no session bus (run under scripts/with-services.sh)");
        status = 3;
    }

    // ---- memory: start/end pairs ----
    {
        // Events go straight to handle, with no network, and the NVR maps cam1 to the camera id.
        DetectionMonitor monitor(std::make_shared<MemoryKeyValueStore>());
        DetectionMonitor::NVR nvr;
        nvr.key = QStringLiteral("nvr|8443");
        nvr.cameras = { { QStringLiteral("cam1"), kCamera } };
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (int i = 0; i < 1000; ++i) // warm-up: containers reach their working size
            monitor.handle(LumoraLiveEvent { i, "cam1", "person", now, std::nullopt }, nvr, now);
        const double before = residentMiB();
        // Each id gets a start and then the same id with an end.
        for (qint64 i = 0; i < 100000; ++i) {
            monitor.handle(LumoraLiveEvent { i, "cam1", "person", now, std::nullopt }, nvr, now);
            monitor.handle(LumoraLiveEvent { i, "cam1", "person", now, now }, nvr, now);
        }
        std::printf("100,000 start/end pairs: resident memory %+.2f MiB (notified %lld)\n",
                    residentMiB() - before, qlonglong(monitor.notifiedCount()));
    }

    // ---- memory: unended starts, then a reconnection over 60 s later ----
    {
        // A manual clock lets the monitor see 61 s pass without the benchmark waiting for them.
        ManualClock manual(QDateTime::currentDateTimeUtc());
        DetectionMonitor monitor(std::make_shared<MemoryKeyValueStore>(), manual);
        // Counted before follow, so the wait below is for this monitor's own stream.
        const qsizetype opened = sim.count("LIVE OPEN");
        monitor.follow({ camera(port, fingerprint) }, credentials);
        spinUntil([&] { return sim.count("LIVE OPEN") > opened; });
        const double before = residentMiB();
        // 100 acknowledged chunks of 1,000 starts with no end, ids 500000..599999.
        for (int chunk = 0; chunk < 100; ++chunk) {
            QByteArray events = "{\"detect\": [";
            for (int j = 0; j < 1000; ++j)
                events += (j ? ", " : "") + QByteArray("{\"id\": ")
                    + QByteArray::number(500000 + chunk * 1000 + j)
                    + ", \"camera\": \"cam1\", \"kind\": \"person\", \"start\": 0}";
            control(sim, events + "]}");
        }
        // Up to 120 s for every start to be counted; a shortfall only changes the printed wording.
        const bool all = spinUntil([&] { return monitor.notifiedCount() >= 100000; }, 120000);
        const double full = residentMiB();
        const qsizetype reopened = sim.count("LIVE OPEN");
        // The clock moves 61 s forward before the simulator hangs up, so the reconnection happens
        // 61 s after the starts as the monitor sees it.
        manual.advance(std::chrono::seconds(61));
        control(sim, R"({"hangup": true})");
        spinUntil([&] { return sim.count("LIVE OPEN") > reopened; });
        // Waits up to 30 s for the held starts to be dropped; the printed counts show whatever
        // remains.
        spinUntil([&] { return monitor.notifiedCount() == 0 && monitor.active().isEmpty(); });
        std::printf(
            "100,000 unended starts (%s): %+.2f MiB while held; after a reconnection 61 s later: %+.2f MiB "
            "(notified %lld, active %lld)\n",
            all ? "all handled" : "NOT all handled", full - before, residentMiB() - before,
            qlonglong(monitor.notifiedCount()), qlonglong(monitor.active().size()));
    }
    // Only the session-bus section can set 3; the memory sections never change the status.
    return status;
}

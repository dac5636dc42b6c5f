// "Auto Detect" over RTSP in the camera form (offscreen), against the tests' GStreamer RTSP server
// with one brand path mounted: at the first, a middle and the last place of the stream search's
// candidate list. For each place it times, in the same run and turn about:
//
// - the probe alone: RTSPProbe::findStream and then RTSPProbe::describe of the found path;
// - the form: "Auto Detect" pressed until the status shows the result (the detection has left
//   "detecting"), then until the ONVIF search's finding arrives as well.
//
// The server listens on a loopback address of its own (127.0.50.100), where no ONVIF port is
// open, so the ONVIF search that starts with each detection meets closed ports only.
//
//   detect_bench [--rounds 7]
//
// Prints the median of each and the form's extra time over the probe alone. Exit status 0 when
// the goal is met (the form's extra time at most 50 ms at every place), 2 when missed, 1 when
// something failed.

#include "App/AppModel.h"
#include "App/CameraDetection.h"
#include "Base/Clock.h"
#include "Devices/RTSPProbe.h"
#include "Model/CameraBrandPreset.h"
#include "Net/URLSessionFetcher.h"
#include "Protocols/ONVIF/ONVIFClient.h"
#include "Storage/MemoryCredentialStore.h"
#include "Storage/MemoryKeyValueStore.h"
#include "Storage/SettingsStore.h"
#include "TestServer.h"
#include "UI/Settings/AutoDetectSection.h"
#include "UI/Settings/CameraEditView.h"
#include "Verdict.h"
#include "support/RunTask.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace daze;
using namespace std::chrono_literals;

namespace {

constexpr double kGoalExtraMs = 50;
const QString kHost = QStringLiteral("127.0.50.100");

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// A candidate whose main path can be a mount of the test server (no query, no "=").
bool mountable(const CameraBrandPreset::ScanCandidate &candidate)
{
    const QString path = CameraBrandPreset::resolve(candidate.variant.mainPath, 1);
    return !path.isEmpty() && !path.contains(u'?') && !path.contains(u'=') && !path.contains(u'&');
}

struct Place
{
    const char *label;
    int index = -1; // in scanCandidates()
    QString path;
};

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int rounds = 7;
    for (int i = 1; i + 1 < argc; ++i)
        if (QByteArray(argv[i]) == "--rounds")
            rounds = std::max(1, QByteArray(argv[i + 1]).toInt());

    const QList<CameraBrandPreset::ScanCandidate> candidates = CameraBrandPreset::scanCandidates();
    auto pick = [&](const char *label, int from, int step) {
        Place place { label };
        for (int i = from; i >= 0 && i < candidates.size(); i += step) {
            if (mountable(candidates.at(i))) {
                place.index = i;
                place.path = CameraBrandPreset::resolve(candidates.at(i).variant.mainPath, 1);
                break;
            }
        }
        return place;
    };
    const std::vector<Place> places = { pick("first", 0, 1), pick("middle", int(candidates.size()) / 2, 1),
                                        pick("last", int(candidates.size()) - 1, -1) };

    AppModelServices services;
    services.detectionDefaults = std::make_shared<MemoryKeyValueStore>();
    AppModel model(std::make_shared<MemoryCredentialStore>(),
                   std::make_shared<SettingsStore>(std::make_shared<MemoryKeyValueStore>()), false,
                   std::move(services));

    bool met = true;
    std::printf("%d candidates; %d rounds per place\n", int(candidates.size()), rounds);
    for (const Place &place : places) {
        if (place.index < 0) {
            bench::verdict().fail("detect_bench",
                                  QString::asprintf("no mountable candidate for the %s place\n", place.label)
                                      .trimmed()
                                      .toStdString());
            return bench::verdict().exitCode();
        }
        QProcess server;
        const quint16 port = bench::startTestServer(
            server,
            { QStringLiteral("--host"), kHost, QStringLiteral("--size"), QStringLiteral("160x120"),
              QStringLiteral("--mount"), place.path + QStringLiteral("=smpte,160x120") },
            QStringLiteral("none"));
        if (!port) {
            bench::verdict().fail(
                "detect_bench", QString::asprintf("the RTSP server did not start\n").trimmed().toStdString());
            return bench::verdict().exitCode();
        }

        std::vector<double> probeMs, searchMs, statusMs, onvifMs;
        for (int round = 0; round < rounds; ++round) {
            QElapsedTimer timer;
            timer.start();
            try {
                const auto found = test::runTask(RTSPProbe::findStream(kHost, port, {}, {}, false), 60s);
                if (!found || found->mainPath != place.path) {
                    bench::verdict().fail("detect_bench",
                                          QString::asprintf("the probe found %s\n",
                                                            found ? qPrintable(found->mainPath) : "nothing")
                                              .trimmed()
                                              .toStdString());
                    return bench::verdict().exitCode();
                }
                test::runTask(RTSPProbe::describe(kHost, port, {}, {}, found->mainPath, false), 60s);
            } catch (const std::exception &failure) {
                bench::verdict().fail(
                    "detect_bench", QString::asprintf("probe: %s\n", failure.what()).trimmed().toStdString());
                return bench::verdict().exitCode();
            }
            probeMs.push_back(timer.nsecsElapsed() / 1e6);

            timer.restart();
            const QList<quint16> onvifPorts(ONVIFClient::commonPorts.cbegin(),
                                            ONVIFClient::commonPorts.cend());
            test::runTask(
                ONVIFClient::findPort(kHost, onvifPorts, URLSessionFetcher::shared(), Clock::system()), 60s);
            searchMs.push_back(timer.nsecsElapsed() / 1e6);

            CameraEditView form(model.cameraList(), model.managementServices(), std::nullopt);
            form.show();
            form.hostField()->setText(kHost);
            form.portField()->setText(QString::number(port));
            AutoDetectSection *section = form.autoDetectSection();
            timer.restart();
            form.autoDetectButton()->click();
            bench::waitUntil([&] { return section->detection().kind != DetectionState::Kind::detecting; },
                             60s);
            statusMs.push_back(timer.nsecsElapsed() / 1e6);
            bench::waitUntil([] { return CameraDetection::running() == 0; }, 60s);
            onvifMs.push_back(timer.nsecsElapsed() / 1e6);
            if (section->detection().kind != DetectionState::Kind::rtspStream
                || form.mainPathField()->text() != place.path) {
                bench::verdict().fail("detect_bench",
                                      QString::asprintf("the form did not find %s\n", qPrintable(place.path))
                                          .trimmed()
                                          .toStdString());
                return bench::verdict().exitCode();
            }
        }
        server.terminate();
        server.waitForFinished(5000);

        const double extra = median(statusMs) - median(probeMs);
        met = met && extra <= kGoalExtraMs;
        std::printf("%-6s candidate %2d (%s): probe alone %.1f ms, form until the status %.1f ms (%+.1f ms), "
                    "until the ONVIF finding %.1f ms (the ONVIF search alone %.1f ms)\n",
                    place.label, place.index + 1, qPrintable(place.path), median(probeMs), median(statusMs),
                    extra, median(onvifMs), median(searchMs));
    }
    std::printf("goal: at most %.0f ms more than the probe alone: %s\n", kGoalExtraMs,
                met ? "met" : "missed");
    if (!met)
        bench::verdict().miss("detect_bench", "more than the goal over the probe alone");
    return bench::verdict().exitCode();
}

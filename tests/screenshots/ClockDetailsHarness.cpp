// The clock sheet and the camera form's device part over the simulators, for
// tests/screenshots/clock_details.sh: the settings sheet with its own sub-sheets on an X server,
// each grabbed at a telling moment into the folder given as the first argument.
#include "UI/Settings/CameraEditView.h"
#include "UI/Settings/SettingsView.h"
#include "UI/Settings/SyncClocksView.h"

#include "Protocols/Foscam/FoscamCameraPeer.h"
#include "Protocols/NVR/FoscamNVRPeer.h"
#include "UI/Settings/DeviceSettingsSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>

#include <cstdio>

using namespace daze;
using namespace daze::test;

namespace {

bool grab(QWidget *window, const QString &dir, const QString &name)
{
    QApplication::processEvents();
    const bool saved = window->grab().save(QDir(dir).filePath(name));
    std::printf("%s %s\n", saved ? "SHOT" : "FAILED", qPrintable(name));
    std::fflush(stdout);
    return saved;
}

int fail(const char *what)
{
    std::fprintf(stderr, "%s\n", what);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc < 2)
        return fail("usage: daze_clock_details_harness OUT_DIR");
    const QString out = QString::fromLocal8Bit(argv[1]);
    qputenv("TZ", "Europe/Berlin");

    FoscamCameraPeer foscam;
    if (!foscam.start(2))
        return fail("the camera simulator did not start");
    FoscamNVRPeer nvr;
    DeviceSettingsFixture f;
    const DirectRTSP paths { QStringLiteral("videoMain"), QStringLiteral("videoSub") };
    const CameraConfig porch = f.add(QStringLiteral("Porch"), foscam.port(0), paths);
    f.add(QStringLiteral("Shed"), foscam.port(1), paths, QStringLiteral("not-the-password"));
    f.add(QStringLiteral("Gate"), closedPort(), paths, QString());
    f.add(QStringLiteral("Drive"), nvr.port(), NVRChannelIndex { 0 });
    f.add(QStringLiteral("Yard"), nvr.port(), NVRChannelIndex { 1 });
    // The first camera answers slowly, so the sheet is seen mid-run.
    foscam.control(f.fetcher, R"({"latencyMs": 1500})", 0);

    SettingsView settings(*f.model);
    settings.resize(560, 420);
    settings.show();

    // The clock sheet: during the run, then after it (the refused login is one failure row).
    settings.syncClocksAction()->trigger();
    SyncClocksView *sheet = settings.syncClocksSheet();
    if (!sheet)
        return fail("no clock sheet");
    sheet->resize(560, 560);
    sheet->syncButton()->click();
    if (!waitUntil(
            [&] {
                return sheet->rows().value(0)->statusTexts() == QStringList { QStringLiteral("Syncing…") };
            },
            20s))
        return fail("the first row never showed its run");
    waitUntil(
        [&] {
            return !sheet->rows().value(3)->statusTexts().isEmpty()
                && !sheet->rows().value(3)->statusTexts().contains(QStringLiteral("Syncing…"));
        },
        20s);
    grab(sheet, out, QStringLiteral("sync_clocks_running.png"));
    if (!waitUntil([&] { return !sheet->runner().isRunning(); }, 60s))
        return fail("the run did not end");
    grab(sheet, out, QStringLiteral("sync_clocks_done.png"));
    sheet->closeButton()->click();
    waitUntil([&] { return !settings.syncClocksSheet(); });

    // The form of the first camera: its details, the overlay switches and the rename offer.
    foscam.control(f.fetcher, R"({"latencyMs": 0})", 0);
    settings.editCamera(porch);
    CameraEditView *form = settings.cameraForm();
    if (!form)
        return fail("no camera form");
    if (!waitUntil([&] { return std::holds_alternative<CameraDetailsState::Loaded>(form->details()); }, 40s))
        return fail("the details were not read");
    form->nameField()->setText(QStringLiteral("Front porch"));
    form->renameSwitch()->setChecked(true);
    form->showNameSwitch()->click();
    grab(form, out, QStringLiteral("camera_details.png"));

    // A save the camera refuses: the form stays open with the failure line.
    foscam.control(f.fetcher, R"({"faults": {"setDevName": "result:-3"}})", 0);
    form->confirmButton()->click();
    if (!waitUntil([&] { return !form->isSaving(); }, 40s) || !form->saveError())
        return fail("the save did not fail");
    grab(form, out, QStringLiteral("camera_save_failure.png"));
    form->close();
    settings.close();
    return 0;
}

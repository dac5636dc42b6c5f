// A newcomer's first camera, end to end, through the real application: the main window over the
// model as start-up builds it (the Secret Service store, the settings file, real live sources,
// the certificate pins), on a real X server (ctest runs this program under Xvfb). The user opens
// "Cameras", chooses "Add Camera…", pastes the address of the GStreamer test server's Digest
// listener with its password into "Host", names the camera and adds it, closes the sheet and
// places the camera with "Fill Empty Tiles"; the tile goes live. The password ends up in the
// application's Secret Service item and nowhere in the settings file.
//
// With DAZE_SHOT_DIR set, the screen is saved there as PNGs: the form with a brand's series and
// channel rows, the filled form, the sheet listing the new camera, and the live grid
// (tests/screenshots/camera_form.sh).
#include "App/AppStartup.h"
#include "Base/UuidText.h"
#include "Storage/KeychainCredentialStore.h"
#include "Storage/SettingsFileStore.h"
#include "Streaming/VideoCameraSource.h"
#include "UI/LiveGrid/CameraGridView.h"
#include "UI/LiveGrid/CameraTileView.h"
#include "UI/LumoraDAZEApp.h"
#include "UI/MainWindow.h"
#include "UI/Settings/CameraEditView.h"
#include "UI/Settings/SettingsTestSupport.h"
#include "UI/Settings/SettingsView.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTest>

using namespace daze;
using namespace daze::test;
using namespace std::chrono_literals;

namespace {

const QString kUser = QStringLiteral("admin");
// Distinctive, so that finding it anywhere in a file means it leaked there.
const QString kPassword = QStringLiteral("Tr0ub4dor-e2e-7731");

void shoot(const QString &name)
{
    const QString dir = qEnvironmentVariable("DAZE_SHOT_DIR");
    if (dir.isEmpty())
        return;
    spinFor(300ms); // let the windows paint
    QDir().mkpath(dir);
    const QString path = QDir(dir).filePath(name + QStringLiteral(".png"));
    // The whole X screen as the server holds it, not a widget's own rendering.
    const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
    EXPECT_TRUE(screen.save(path)) << path.toStdString();
}

// What `secret-tool` finds under the application's item, as another program sees it.
QString secretToolLookup()
{
    QProcess lookup;
    lookup.start(QStringLiteral("secret-tool"),
                 { QStringLiteral("lookup"), QStringLiteral("service"),
                   QLatin1String(KeychainCredentialStore::kService), QStringLiteral("account"),
                   QLatin1String(KeychainCredentialStore::kAccount) });
    if (!lookup.waitForFinished(10000))
        return {};
    return QString::fromUtf8(lookup.readAllStandardOutput());
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(CameraFormEndToEnd, AddedByHandPlacedByFillAndLiveWithThePasswordOnlyInTheSecretStore)
{
    ASSERT_NE(QGuiApplication::platformName(), QStringLiteral("offscreen"))
        << "run under an X server (ctest starts it with xvfb-run)";

    PeerProcess server;
    const std::optional<QString> ready
        = server.start(systemPython(),
                       { peerScript(QStringLiteral("rtsp_server.py")), QStringLiteral("--user"), kUser,
                         QStringLiteral("--password"), kPassword, QStringLiteral("--mount"),
                         QStringLiteral("porch=ball,640x360") },
                       QStringLiteral("READY"), 30s);
    ASSERT_TRUE(ready) << server.errorOutput().toStdString();
    const QString digestPort = PeerProcess::field(*ready, QStringLiteral("digest"));

    // The application as a normal launch builds it.
    auto app = std::make_unique<LumoraDAZEApp>(AppStartup::startupModel());
    AppModel &model = app->model();
    ASSERT_TRUE(model.cameraList().cameras().isEmpty()) << "the settings folder is the test program's own";
    app->show();
    MainWindow &window = app->mainWindow();
    ASSERT_TRUE(waitUntil([&] { return window.isVisible(); }));

    // "Cameras" opens the settings sheet; "Add Camera…" opens the form over it.
    window.camerasAction()->trigger();
    ASSERT_TRUE(window.isShowingSettings());
    SettingsView *sheet = window.settingsSheet();
    ASSERT_TRUE(waitUntil([&] { return sheet->isVisible(); }));
    QAction *addCamera = nullptr;
    for (QAction *action : sheet->addMenu()->actions())
        if (action->text() == QStringLiteral("Add Camera…"))
            addCamera = action;
    ASSERT_NE(addCamera, nullptr);
    addCamera->trigger();
    CameraEditView *form = sheet->cameraForm();
    ASSERT_NE(form, nullptr);
    ASSERT_TRUE(waitUntil([&] { return form->isVisible(); }));
    form->activateWindow();

    // A brand whose series takes a channel adds two rows; the sheet grows with them, so every
    // row and help text stays whole. "Custom" then leaves the fields as the brand filled them.
    choose(form->brandPicker(), QStringLiteral("Eneo"));
    choose(form->seriesPicker(), QStringLiteral("MHR recorders"));
    ASSERT_TRUE(form->isRowShown(form->brandChannelField()));
    spinFor(300ms);
    for (const QWidget *piece : form->findChildren<QWidget *>()) {
        if (piece->window() == form && piece->isVisible())
            EXPECT_TRUE(form->rect().contains(QRect(piece->mapTo(form, QPoint(0, 0)), piece->size())))
                << piece->metaObject()->className();
    }
    shoot(QStringLiteral("camera_form_eneo"));
    choose(form->brandPicker(), QStringLiteral("Custom"));

    // Pasted from the clipboard into "Host", as a user copies it from a camera's manual.
    const QString address
        = QStringLiteral("rtsp://%1:%2@127.0.0.1:%3/porch").arg(kUser, kPassword, digestPort);
    QGuiApplication::clipboard()->setText(address);
    form->hostField()->setFocus();
    QTest::keyClick(form->hostField(), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(form->hostField()->text(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(form->portField()->text(), digestPort);
    EXPECT_EQ(form->usernameField()->text(), kUser);
    EXPECT_EQ(form->passwordField()->text(), kPassword);
    EXPECT_EQ(form->mainPathField()->text(), QStringLiteral("porch"));
    QGuiApplication::clipboard()->clear();

    form->nameField()->setFocus();
    QTest::keyClicks(form->nameField(), QStringLiteral("Porch"));
    ASSERT_TRUE(form->confirmButton()->isEnabled());
    shoot(QStringLiteral("camera_form"));
    QTest::mouseClick(form->confirmButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !sheet->cameraForm(); }));
    ASSERT_EQ(model.cameraList().cameras().size(), 1);
    const CameraConfig porch = model.cameraList().cameras().constFirst();
    EXPECT_EQ(porch.name, QStringLiteral("Porch"));
    EXPECT_EQ(porch.transport,
              CameraTransport(DirectRTSP { QStringLiteral("porch"), QStringLiteral("porch") }));
    ASSERT_EQ(sheet->rows().size(), 1);
    shoot(QStringLiteral("settings_sheet"));

    QTest::mouseClick(sheet->doneButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !window.isShowingSettings(); }));

    // The new camera sits in no tile until "Fill Empty Tiles" places it; then it goes live.
    EXPECT_EQ(window.grid()->tile(0)->source(), nullptr);
    ASSERT_TRUE(window.fillEmptyTilesAction()->isVisible());
    window.fillEmptyTilesAction()->trigger();
    ASSERT_TRUE(waitUntil([&] { return window.grid()->tile(0) && window.grid()->tile(0)->source(); }));
    VideoCameraSource *source = window.grid()->tile(0)->source();
    ASSERT_TRUE(
        waitUntil([&] { return source->status().isLive() && source->latestFrame().has_value(); }, 60s))
        << "status: " << source->status().badgeWord().toStdString() << " "
        << source->status().errorText().toStdString();
    EXPECT_EQ(window.grid()->tile(0)->camera()->id, porch.id);
    shoot(QStringLiteral("live_grid"));

    // The password is in the Secret Service item, as another program finds it …
    const QJsonObject secrets = QJsonDocument::fromJson(secretToolLookup().toUtf8()).object();
    EXPECT_EQ(secrets.value(uuidText(porch.id)).toString(), kPassword);
    // … and nowhere in the settings file, which does hold the camera.
    const QByteArray settings
        = fileBytes(SettingsFileStore::filePath(QLatin1String(SettingsFileStore::kIdentifier)));
    EXPECT_TRUE(settings.contains("Porch"));
    EXPECT_FALSE(settings.contains(kPassword.toUtf8()));
    EXPECT_FALSE(settings.contains(kPassword.toUtf8().toBase64()));
    EXPECT_FALSE(settings.contains(QUrl::toPercentEncoding(kPassword)));

    // Leave the application's item as it was found, and let every task of the run end: the
    // capability probe that the new camera asked for, then the source that deleting it stops.
    EXPECT_TRUE(waitUntil([&] { return !model.capabilities().scheduledDelay(); }, 30s));
    EXPECT_FALSE(model.cameraList().removeCamera(porch.id));
    EXPECT_FALSE(QJsonDocument::fromJson(secretToolLookup().toUtf8()).object().contains(uuidText(porch.id)));
    spinFor(300ms);
    app.reset();
    spinFor(300ms);
}

} // namespace

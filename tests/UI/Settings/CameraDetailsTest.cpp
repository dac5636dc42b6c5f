// The camera form's device part against the simulators over real sockets: the details read for
// each kind of camera, the overlay switches, the rename offer, and the device steps of a save
// (rename, overlay, then commit) with their failures, a slow rename, and "Cancel" meanwhile.
#include "UI/Settings/CameraEditView.h"

#include "Base/Clock.h"
#include "Protocols/Foscam/FoscamCameraPeer.h"
#include "Protocols/Lumora/PinnedHTTPSTransport.h"
#include "Protocols/NVR/FoscamNVRPeer.h"
#include "Protocols/Reolink/ReolinkPeer.h"
#include "UI/Settings/DeviceSettingsSupport.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace daze;
using namespace daze::test;
using Row = CameraDetails::Row;

namespace {

const DirectRTSP kFoscamPaths { QStringLiteral("videoMain"), QStringLiteral("videoSub") };

bool loaded(const CameraEditView &form)
{
    return std::holds_alternative<CameraDetailsState::Loaded>(form.details());
}

bool settled(const CameraEditView &form)
{
    return loaded(form) || std::holds_alternative<CameraDetailsState::Failed>(form.details());
}

std::unique_ptr<CameraEditView> openForm(AppModel &model, const CameraConfig &camera)
{
    auto form = std::make_unique<CameraEditView>(model.cameraList(), model.managementServices(), camera);
    form->show();
    return form;
}

// The camera as the model stores it now.
CameraConfig stored(AppModel &model, const QUuid &id)
{
    const CameraConfig *camera = model.cameraList().camera(id);
    return camera ? *camera : CameraConfig {};
}

TEST(CameraFormDetails, EachKindOfCameraShowsItsDevicesRowsAndOverlay)
{
    FoscamCameraPeer foscam;
    ASSERT_TRUE(foscam.start()) << foscam.process().errorOutput().toStdString();
    ReolinkPeer reolink;
    ASSERT_TRUE(reolink.start()) << reolink.process().errorOutput().toStdString();
    FoscamNVRPeer nvr;
    PeerProcess lumora;
    const auto ready = lumora.start(systemPython(), { peerScript(QStringLiteral("lumora_nvr.py")) });
    ASSERT_TRUE(ready) << lumora.errorOutput().toStdString();
    const quint16 lumoraPort = quint16(PeerProcess::field(*ready, QStringLiteral("port")).toUInt());
    const QString fingerprint = PeerProcess::field(*ready, QStringLiteral("fingerprint"));

    DeviceSettingsFixture f(reolink.port(),
                            std::make_shared<PinnedHTTPSTransport>(fingerprint, Clock::system()));
    reolink.control(f.fetcher, Json::parse(R"({"scenario": {
        "DevInfo": {"type": "NVR", "name": "Recorder", "model": "RLN16-410", "firmVer": "v3.3"},
        "NetPort": {"rtspPort": 554, "mediaPort": 9000},
        "status": [{"channel": 0, "online": 1, "name": "Garage", "uid": "UID0"}],
        "Osd": {"0": {"channel": 0, "osdChannel": {"enable": 1, "name": "Garage", "pos": "Lower Right"},
                      "osdTime": {"enable": 0, "pos": "Top Center"}}}}})"));

    struct Case
    {
        const char *what;
        CameraConfig camera;
        QString vendor;
        std::optional<OverlaySettings> overlay;
    };
    CameraConfig server = f.add(QStringLiteral("Door"), 8322,
                                LumoraNVRChannel { QStringLiteral("cam1"), lumoraPort, fingerprint, false },
                                QStringLiteral("device-token"));
    const QList<Case> cases = {
        { "direct Foscam camera", f.add(QStringLiteral("Porch"), foscam.port(), kFoscamPaths),
          QStringLiteral("Foscam"), OverlaySettings { false, true } },
        { "Foscam NVR channel", f.add(QStringLiteral("Drive"), nvr.port(), NVRChannelIndex { 1 }),
          QStringLiteral("Foscam NVR"), OverlaySettings { true, true } },
        { "Reolink NVR channel",
          f.add(QStringLiteral("Garage"), closedPort(), ReolinkNVRChannel { 0, {}, {}, {}, 9000 }),
          QStringLiteral("Reolink NVR"), OverlaySettings { true, false } },
        { "Lumora NVR camera", server, QStringLiteral("Lumora-NVR"), std::nullopt },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto form = openForm(*f.model, c.camera);
        // A read needs no press; it starts when the form shows.
        ASSERT_TRUE(waitUntil([&] { return settled(*form); }, 40s));
        ASSERT_TRUE(loaded(*form)) << form->detailsSection()->messageText().toStdString();
        const QList<Row> rows = form->detailsSection()->shownRows();
        ASSERT_FALSE(rows.isEmpty());
        EXPECT_EQ(rows[0], (Row { QStringLiteral("Vendor"), c.vendor }));
        EXPECT_EQ(rows, std::get<CameraDetailsState::Loaded>(form->details()).details.rows);
        EXPECT_EQ(form->overlayOnDevice(), c.overlay);
        EXPECT_EQ(form->detailsSection()->switchesShown(), c.overlay.has_value());
        if (c.overlay) {
            EXPECT_EQ(form->showNameSwitch()->isChecked(), c.overlay->showName);
            EXPECT_EQ(form->showTimeSwitch()->isChecked(), c.overlay->showTime);
        }
        EXPECT_FALSE(form->overlayChange());
        // Lumora NVR cameras are renamed in the NVR's own page.
        form->nameField()->setText(QStringLiteral("Renamed"));
        EXPECT_EQ(form->renameSwitch() != nullptr, c.overlay.has_value());
        if (form->renameSwitch())
            EXPECT_TRUE(form->isRowShown(form->renameSwitch()));
    }
    EXPECT_TRUE(foscam.state(f.fetcher)["violations"].empty());
    EXPECT_TRUE(reolink.state(f.fetcher)["violations"].empty());
    nvr.expectNoViolations();
}

class CameraFormDeviceSteps : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(foscam.start()) << foscam.process().errorOutput().toStdString();
        camera = f.add(QStringLiteral("Porch"), foscam.port(), kFoscamPaths);
    }

    std::unique_ptr<CameraEditView> loadedForm()
    {
        auto form = openForm(*f.model, camera);
        EXPECT_TRUE(waitUntil([&] { return settled(*form); }, 40s));
        EXPECT_TRUE(loaded(*form)) << form->detailsSection()->messageText().toStdString();
        foscam.control(f.fetcher, R"({"clearLog": true})");
        return form;
    }

    QStringList sets() { return foscam.commands(f.fetcher).filter(QStringLiteral("set")); }

    FoscamCameraPeer foscam;
    DeviceSettingsFixture f;
    CameraConfig camera;
};

TEST_F(CameraFormDeviceSteps, RenameThenOverlayThenStore)
{
    auto form = loadedForm();
    // Switching back and forth asks for nothing; one switch changed writes both values.
    form->showNameSwitch()->click();
    form->showNameSwitch()->click();
    EXPECT_FALSE(form->overlayChange());
    form->showNameSwitch()->click();
    EXPECT_EQ(form->overlayChange(), (OverlaySettings { true, true }));

    form->nameField()->setText(QStringLiteral("Front & back"));
    ASSERT_TRUE(form->isRowShown(form->renameSwitch()));
    EXPECT_EQ(form->renameSwitch()->text(),
              QStringLiteral("Also rename the camera itself to “Front && back”"));
    form->renameSwitch()->click();
    // The same name again hides the switch, which keeps its state; a hidden switch never renames.
    form->nameField()->setText(QStringLiteral("Porch"));
    EXPECT_FALSE(form->isRowShown(form->renameSwitch()));
    EXPECT_TRUE(form->renameSwitch()->isChecked());
    form->nameField()->setText(QStringLiteral("Porch "));
    EXPECT_TRUE(form->isRowShown(form->renameSwitch()));
    form->nameField()->setText(QStringLiteral("Front"));

    QPointer<CameraEditView> watched(form.get());
    form->confirmButton()->click();
    EXPECT_TRUE(form->isSaving());
    EXPECT_FALSE(form->confirmButton()->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return stored(*f.model, camera.id).name == QStringLiteral("Front"); }, 40s));
    EXPECT_TRUE(form->isSaving());
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(sets(), (QStringList { "setDevName", "setOSDSetting" }));
    EXPECT_EQ(foscam.params(f.fetcher, "setDevName").value(0).section(u'&', 0, 0),
              QStringLiteral("devName=Front"));
    const QString osd = foscam.params(f.fetcher, "setOSDSetting").value(0);
    EXPECT_TRUE(osd.startsWith(QStringLiteral("isEnableTimeStamp=1&isEnableDevName=1&")))
        << osd.toStdString();
    EXPECT_TRUE(foscam.state(f.fetcher)["violations"].empty());
}

TEST_F(CameraFormDeviceSteps, FailuresKeepTheFormOpenAndStoreNothing)
{
    struct Case
    {
        const char *what;
        const char *fault;
        bool rename;
        bool overlay;
        QString lead;
        QStringList sent;
    };
    const QList<Case> cases = {
        { "a refused rename",
          R"({"faults": {"setDevName": "result:-3"}})",
          true,
          true,
          QStringLiteral("Couldn't rename the camera: "),
          { "setDevName" } },
        { "a refused overlay after a rename",
          R"({"faults": {"setOSDSetting": "result:-3"}})",
          true,
          true,
          QStringLiteral("Couldn't change the on-screen display: "),
          { "setDevName", "setOSDSetting" } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto form = loadedForm();
        foscam.control(f.fetcher, c.fault);
        form->nameField()->setText(QStringLiteral("Front"));
        form->renameSwitch()->setChecked(c.rename);
        form->showTimeSwitch()->setChecked(!form->showTimeSwitch()->isChecked());
        form->confirmButton()->click();
        ASSERT_TRUE(waitUntil([&] { return !form->isSaving(); }, 40s));
        ASSERT_TRUE(form->saveError());
        EXPECT_TRUE(form->saveError()->startsWith(c.lead)) << form->saveError()->toStdString();
        if (c.lead.contains(QStringLiteral("rename")))
            EXPECT_TRUE(form->saveError()->endsWith(
                QStringLiteral(" Untick “Also rename the camera itself” to save the name here only.")));
        EXPECT_EQ(form->saveErrorLabel()->text(), *form->saveError());
        EXPECT_TRUE(form->saveErrorLabel()->isVisibleTo(form.get()));
        EXPECT_TRUE(form->isVisible());
        EXPECT_TRUE(form->confirmButton()->isEnabled());
        EXPECT_EQ(stored(*f.model, camera.id).name, QStringLiteral("Porch"));
        EXPECT_EQ(sets(), c.sent);
        foscam.control(f.fetcher, R"({"faults": {}})");
        form->close();
    }

    // A refused login: the failure text carries no password, typed or stored.
    auto form = loadedForm();
    form->passwordField()->setText(QStringLiteral("typed+pw"));
    form->nameField()->setText(QStringLiteral("Front"));
    form->renameSwitch()->setChecked(true);
    form->confirmButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !form->isSaving(); }, 40s));
    ASSERT_TRUE(form->saveError());
    EXPECT_FALSE(form->saveError()->contains(QStringLiteral("typed"))) << form->saveError()->toStdString();
    EXPECT_FALSE(form->saveError()->contains(QStringLiteral("secret")));
    EXPECT_FALSE(form->saveError()->contains(QStringLiteral("pwd")));
    EXPECT_EQ(stored(*f.model, camera.id).name, QStringLiteral("Porch"));
    EXPECT_EQ(f.credentials->password(camera.id).value(), QStringLiteral("secret"));
}

TEST_F(CameraFormDeviceSteps, TheSaveWorksOnTheValuesOfThePressAndOutlivesTheForm)
{
    // Edited during the rename: the edit is not stored, the pressed name is.
    {
        auto form = loadedForm();
        form->nameField()->setText(QStringLiteral("Front"));
        form->renameSwitch()->setChecked(true);
        form->confirmButton()->click();
        ASSERT_TRUE(form->isSaving());
        form->nameField()->setText(QStringLiteral("Typed meanwhile"));
        form->hostField()->setText(QStringLiteral("10.9.9.9"));
        ASSERT_TRUE(
            waitUntil([&] { return stored(*f.model, camera.id).name != QStringLiteral("Porch"); }, 40s));
        EXPECT_EQ(stored(*f.model, camera.id).name, QStringLiteral("Front"));
        EXPECT_EQ(stored(*f.model, camera.id).host, QStringLiteral("127.0.0.1"));
    }

    // "Cancel" during a slow rename: the form goes at once, the rename finishes and is stored,
    // and a password the store refuses is still reported.
    f.credentials->failWrites(SecretStoreError { SecretStoreError::Kind::WriteFailed,
                                                 QStringLiteral("The keyring refused the change.") });
    auto owned = openForm(*f.model, stored(*f.model, camera.id));
    ASSERT_TRUE(waitUntil([&] { return settled(*owned); }, 40s));
    foscam.control(f.fetcher, R"({"latencyMs": 300})");
    CameraEditView *form = owned.release();
    form->setAttribute(Qt::WA_DeleteOnClose);
    QStringList reported;
    form->setPasswordFailureReporter([&reported](const CameraConfig &saved, const QString &message) {
        reported << saved.name + u':' + message;
    });
    QPointer<CameraEditView> watched(form);
    form->passwordField()->setText(QStringLiteral("secret"));
    form->nameField()->setText(QStringLiteral("Back"));
    form->renameSwitch()->setChecked(true);
    form->confirmButton()->click();
    form->cancelButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !watched; }));
    ASSERT_TRUE(waitUntil([&] { return stored(*f.model, camera.id).name == QStringLiteral("Back"); }, 40s));
    EXPECT_EQ(reported, QStringList { QStringLiteral("Back:The keyring refused the change.") });
}

TEST_F(CameraFormDeviceSteps, ThePasswordDecidesWhetherTheDeviceIsAsked)
{
    // No password stored, a user name: the hint, and typing a password starts nothing.
    const CameraConfig unsaved = f.add(QStringLiteral("Gate"), foscam.port(), kFoscamPaths, QString());
    {
        auto form = openForm(*f.model, unsaved);
        EXPECT_EQ(form->details(), CameraEditView::DetailsState(CameraDetailsState::Idle {}));
        EXPECT_EQ(form->detailsSection()->messageText(),
                  QStringLiteral("Enter the password to read the camera's details."));
        form->passwordField()->setText(QStringLiteral("secret"));
        EXPECT_EQ(form->details(), CameraEditView::DetailsState(CameraDetailsState::Idle {}));
        EXPECT_EQ(runTask(form->effectivePassword()), QStringLiteral("secret"));
        // With no password at all the device steps are skipped and the record is stored.
        form->passwordField()->clear();
        form->nameField()->setText(QStringLiteral("Gate 2"));
        form->renameSwitch()->setChecked(true);
        EXPECT_EQ(runTask(form->effectivePassword()), std::nullopt);
        form->confirmButton()->click();
        ASSERT_TRUE(waitUntil([&] { return stored(*f.model, unsaved.id).name == QStringLiteral("Gate 2"); }));
        EXPECT_FALSE(form->saveError());
    }
    EXPECT_TRUE(foscam.commands(f.fetcher).filter(QStringLiteral("setDevName")).isEmpty());

    // A new camera has no device part at all.
    CameraEditView fresh(f.model->cameraList(), f.model->managementServices(), std::nullopt);
    fresh.show();
    EXPECT_FALSE(fresh.detailsSection());
    EXPECT_FALSE(fresh.renameSwitch());
    EXPECT_EQ(runTask(fresh.effectivePassword()), std::nullopt);

    // A failed read offers "Retry", which reads again.
    foscam.control(f.fetcher, R"({"faults": {"getDevInfo": "result:-3"}})");
    auto form = openForm(*f.model, camera);
    ASSERT_TRUE(waitUntil([&] { return settled(*form); }, 40s));
    ASSERT_TRUE(std::holds_alternative<CameraDetailsState::Failed>(form->details()));
    EXPECT_TRUE(form->detailsSection()->messageText().startsWith(
        QStringLiteral("Couldn't read the camera's details: ")));
    EXPECT_TRUE(form->detailsSection()->retryButton()->isVisibleTo(form.get()));
    foscam.control(f.fetcher, R"({"faults": {}})");
    form->detailsSection()->retryButton()->click();
    ASSERT_TRUE(waitUntil([&] { return loaded(*form); }, 40s));
    EXPECT_FALSE(form->detailsSection()->retryButton()->isVisibleTo(form.get()));
}

TEST(CameraFormDetailsSection, LongAndRepeatedRowsAreAllShownAndWrap)
{
    CameraDetailsSection section;
    CameraDetails details;
    const QString longValue = QString(QStringLiteral("<b>firmware</b> ")).repeated(40);
    details.rows = { { QStringLiteral("Stream"), QStringLiteral("one") },
                     { QStringLiteral("Stream"), QStringLiteral("two") },
                     { QStringLiteral("Firmware"), longValue } };
    section.showState(CameraDetailsState::Loaded { details });
    section.show();
    EXPECT_EQ(section.shownRows(), details.rows);
    EXPECT_FALSE(section.switchesShown());
    for (QLabel *label : section.findChildren<QLabel *>()) {
        if (label->text() != longValue)
            continue;
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_TRUE(label->wordWrap());
        EXPECT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByMouse);
    }
}

} // namespace

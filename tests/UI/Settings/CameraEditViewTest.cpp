// The camera form over a model in memory: its rows for each kind of camera, which entries it
// accepts, addresses pasted into "Host", the RTSPS switch, the second lens, the brand picker,
// and what saving stores (record, password, certificate pins).
#include "UI/Settings/CameraEditView.h"
#include "UI/Settings/SettingsTestSupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>

using namespace daze;
using namespace daze::test;

namespace {

const QString kFingerprint = QStringLiteral(
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89");

class CameraEditViewTest : public ::testing::Test
{
protected:
    std::unique_ptr<CameraEditView> open(std::optional<CameraConfig> existing = std::nullopt)
    {
        auto form = std::make_unique<CameraEditView>(f.model->cameraList(), f.model->managementServices(),
                                                     std::move(existing));
        form->show();
        return form;
    }

    // A new camera's form filled in so that it can be added.
    std::unique_ptr<CameraEditView> filledNewForm()
    {
        auto form = open();
        form->nameField()->setText(QStringLiteral("Gate"));
        form->hostField()->setText(QStringLiteral("10.0.0.5"));
        return form;
    }

    const CameraConfig &onlyCamera() const
    {
        EXPECT_EQ(f.model->cameraList().cameras().size(), 1);
        return f.model->cameraList().cameras().constFirst();
    }

    SettingsFixture f;
};

CameraConfig recorderCamera(const CameraTransport &transport, bool useTLS)
{
    CameraConfig camera;
    camera.id = QUuid::createUuid();
    camera.name = QStringLiteral("Drive");
    camera.host = QStringLiteral("nvr.local");
    camera.port = 554;
    camera.username = QStringLiteral("admin");
    camera.transport = transport;
    camera.useTLS = useTLS;
    camera.onvifPort = 8000;
    camera.secondLens = LensStreams { QStringLiteral("a"), QStringLiteral("b") };
    return camera;
}

const ReolinkNVRChannel kReolinkChannel { 4, QStringLiteral("UID-7"), QStringLiteral("h265Preview_05_main"),
                                          QStringLiteral("h265Preview_05_sub"), 9100 };
const LumoraNVRChannel kLumoraChannel { QStringLiteral("cam<b>1</b>"), 8443, kFingerprint, false };

// --- Rows --------------------------------------------------------------------------------------

TEST_F(CameraEditViewTest, NewCameraStartsAsADirectCameraWithItsAids)
{
    auto form = open();
    EXPECT_EQ(form->transportKind(), TransportKind::directRTSP);
    EXPECT_EQ(form->portField()->text(), QStringLiteral("554"));
    EXPECT_FALSE(form->tlsSwitch()->isChecked());
    EXPECT_TRUE(form->mainPathField()->text().isEmpty());
    EXPECT_TRUE(form->subPathField()->text().isEmpty());
    EXPECT_EQ(form->passwordField()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(form->passwordField()->placeholderText(), QStringLiteral("Optional"));
    EXPECT_EQ(form->hostField()->placeholderText(), QStringLiteral("Address or rtsp:// URL"));
    EXPECT_EQ(form->onvifPortField()->placeholderText(), QStringLiteral("Not used"));
    EXPECT_EQ(form->confirmButton()->text(), QStringLiteral("Add"));
    EXPECT_FALSE(form->confirmButton()->isEnabled());
    ASSERT_NE(form->autoDetectButton(), nullptr);
    EXPECT_EQ(form->autoDetectButton()->text(), QStringLiteral("Auto Detect"));
    EXPECT_EQ(form->shownRowTitles(),
              (QStringList { "Host", "Username", "Password", "Brand", "Name", "Port", "ONVIF port",
                             "Main stream path", "Sub stream path", "Connection" }));
    EXPECT_TRUE(form->isRowShown(form->tlsSwitch()));
    EXPECT_EQ(form->tlsSwitch()->text(), QStringLiteral("Secure connection (RTSPS)"));
    EXPECT_TRUE(form->isRowShown(form->secondLensSwitch()));
    EXPECT_EQ(form->secondLensSwitch()->text(), QStringLiteral("Second lens, shown beside the first"));
    EXPECT_FALSE(form->isRowShown(form->lensMainPathField()));
    bool connectionShown = false;
    for (const QLabel *label : form->findChildren<QLabel *>())
        connectionShown |= label->text() == QStringLiteral("Direct (RTSP)");
    EXPECT_TRUE(connectionShown);
}

TEST_F(CameraEditViewTest, AnEditNeverShowsTheStoredPassword)
{
    const CameraConfig gate
        = f.addCamera(QStringLiteral("Gate"), QStringLiteral("10.0.0.5"),
                      DirectRTSP { QStringLiteral("m"), QStringLiteral("s") }, QStringLiteral("s3cret"));
    auto form = open(gate);
    EXPECT_TRUE(form->passwordField()->text().isEmpty());
    EXPECT_EQ(form->passwordField()->placeholderText(), QStringLiteral("Leave blank to keep current"));
    EXPECT_EQ(form->confirmButton()->text(), QStringLiteral("Save"));
    EXPECT_EQ(form->mainPathField()->text(), QStringLiteral("m"));
    EXPECT_EQ(form->subPathField()->text(), QStringLiteral("s"));
    for (const QLineEdit *field : form->findChildren<QLineEdit *>())
        EXPECT_NE(field->text(), QStringLiteral("s3cret"));
}

struct KindRowsCase
{
    const char *name;
    CameraTransport transport;
    QStringList rows;
    QString readOnly; // the value the kind's read-only row shows
    QString connection;
};

class CameraEditViewKindRows : public CameraEditViewTest, public testing::WithParamInterface<KindRowsCase>
{
};

TEST_P(CameraEditViewKindRows, ShowTheRowsOfTheConnectionKind)
{
    const KindRowsCase &c = GetParam();
    auto form = open(recorderCamera(c.transport, false));
    EXPECT_EQ(form->shownRowTitles(), c.rows);
    EXPECT_FALSE(form->isRowShown(form->tlsSwitch()));
    EXPECT_FALSE(form->isRowShown(form->onvifPortField()));
    EXPECT_EQ(form->autoDetectButton(), nullptr);
    EXPECT_EQ(form->brandPicker(), nullptr);
    QStringList labels;
    for (const QLabel *label : form->findChildren<QLabel *>()) {
        labels.append(label->text());
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    }
    EXPECT_TRUE(labels.contains(c.readOnly)) << labels.join(" | ").toStdString();
    EXPECT_TRUE(labels.contains(c.connection));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CameraEditViewKindRows,
    testing::Values(
        KindRowsCase {
            "FoscamNVR",
            NVRChannelIndex { 7 },
            { "Host", "Username", "Password", "Name", "Port", "Camera channel (0-based)", "Connection" },
            "Host/port/username/password are the NVR's own login, not the individual camera's.",
            "Through NVR" },
        KindRowsCase { "ReolinkNVR",
                       kReolinkChannel,
                       { "Host", "Username", "Password", "Name", "Port", "NVR channel", "Connection" },
                       "5",
                       "Through Reolink NVR" },
        KindRowsCase { "LumoraNVR",
                       kLumoraChannel,
                       { "Host", "Username", "Password", "Name", "Port", "NVR camera", "Connection" },
                       "cam<b>1</b>",
                       "Through Lumora-NVR" }),
    [](const auto &info) { return std::string(info.param.name); });

// --- Validity ----------------------------------------------------------------------------------

struct ValidityCase
{
    const char *name;
    const char *field; // "name", "host", "port", "onvif", "username", "password" or "channel"
    QString text;
    bool valid;
    enum Camera { New, ExistingDirect, ExistingFoscamNVR } camera = New;
};

class CameraEditViewValidity : public CameraEditViewTest, public testing::WithParamInterface<ValidityCase>
{
};

TEST_P(CameraEditViewValidity, EnablesTheConfirmButtonOnlyForAcceptableEntries)
{
    const ValidityCase &c = GetParam();
    std::optional<CameraConfig> existing;
    if (c.camera == ValidityCase::ExistingDirect)
        existing = recorderCamera(DirectRTSP { QStringLiteral("m"), QStringLiteral("s") }, false);
    else if (c.camera == ValidityCase::ExistingFoscamNVR)
        existing = recorderCamera(NVRChannelIndex { 0 }, false);
    if (existing) {
        existing->username.clear();
        existing->onvifPort.reset();
    }
    auto form = open(existing);
    form->nameField()->setText(QStringLiteral("Gate"));
    form->hostField()->setText(QStringLiteral("10.0.0.5"));
    const QString field = QString::fromLatin1(c.field);
    if (field == QLatin1String("name"))
        form->nameField()->setText(c.text);
    else if (field == QLatin1String("host"))
        form->hostField()->setText(c.text);
    else if (field == QLatin1String("port"))
        form->portField()->setText(c.text);
    else if (field == QLatin1String("onvif"))
        form->onvifPortField()->setText(c.text);
    else if (field == QLatin1String("username"))
        form->usernameField()->setText(c.text);
    else if (field == QLatin1String("password")) {
        form->usernameField()->setText(QStringLiteral("admin"));
        form->passwordField()->setText(c.text);
    } else if (field == QLatin1String("channel"))
        form->cameraIndexField()->setText(c.text);
    EXPECT_EQ(form->isValid(), c.valid);
    EXPECT_EQ(form->confirmButton()->isEnabled(), c.valid);
}

using V = ValidityCase;
INSTANTIATE_TEST_SUITE_P(
    Entries, CameraEditViewValidity,
    testing::Values(
        V { "Filled", "name", "Gate", true }, V { "NoName", "name", "", false },
        V { "NameOfBlanks", "name", "  ", true }, V { "HostOfBlanks", "host", "  ", false },
        V { "HostWithBlanksAround", "host", "  cam.local ", true },
        // Hosts end up in request lines: only addresses and plain names.
        V { "HostWithBlankInside", "host", "cam 1", false }, V { "HostIPv6", "host", "fe80::1", true },
        V { "PortZero", "port", "0", true }, V { "PortHighest", "port", "65535", true },
        V { "PortTooHigh", "port", "65536", false }, V { "PortLeadingBlank", "port", " 554", false },
        V { "PortLetters", "port", "rtsp", false }, V { "PortEmpty", "port", "", false },
        V { "OnvifPort", "onvif", "8000", true }, V { "OnvifPortInBlanks", "onvif", " \t8000 ", true },
        V { "OnvifZero", "onvif", "0", false }, V { "OnvifTooHigh", "onvif", "65536", false },
        V { "OnvifLetters", "onvif", "http", false }, V { "OnvifBlanksOnly", "onvif", " \t ", true },
        V { "NewUserWithoutPassword", "username", "admin", false },
        V { "NewUserWithPassword", "password", "pw", true },
        V { "ExistingUserWithoutPassword", "username", "admin", true, V::ExistingDirect },
        V { "FoscamChannel31", "channel", "31", true, V::ExistingFoscamNVR },
        V { "FoscamChannel32", "channel", "32", false, V::ExistingFoscamNVR },
        V { "FoscamChannelMinusOne", "channel", "-1", false, V::ExistingFoscamNVR },
        V { "FoscamChannelLeadingBlank", "channel", " 3", false, V::ExistingFoscamNVR },
        V { "FoscamChannelEmpty", "channel", "", false, V::ExistingFoscamNVR }),
    [](const auto &info) { return std::string(info.param.name); });

// --- Pasting an address ------------------------------------------------------------------------

struct PasteCase
{
    const char *name;
    QString text;
    bool byReturn; // typed without "://", then Return
    // The form before: port, RTSPS, password, paths.
    QString port = QStringLiteral("554");
    bool tls = false;
    QString password;
    QString path;
    // After.
    bool applied = true;
    QString host;
    QString expectedPort;
    bool expectedTLS = false;
    QString username;
    QString expectedPassword;
    QString expectedPath;
};

class CameraEditViewPaste : public CameraEditViewTest, public testing::WithParamInterface<PasteCase>
{
};

TEST_P(CameraEditViewPaste, SpreadsTheAddressOverTheFields)
{
    const PasteCase &c = GetParam();
    auto form = open();
    form->portField()->setText(c.port);
    form->tlsSwitch()->setChecked(c.tls);
    form->portField()->setText(c.port);
    form->passwordField()->setText(c.password);
    form->mainPathField()->setText(c.path);
    form->subPathField()->setText(c.path);

    form->hostField()->setText(c.text);
    if (c.byReturn)
        pressReturn(form->hostField());
    else
        EXPECT_FALSE(form->applyPastedURL()) << "the change itself has read the address already";

    EXPECT_EQ(form->hostField()->text(), c.host);
    EXPECT_EQ(form->portField()->text(), c.expectedPort);
    EXPECT_EQ(form->tlsSwitch()->isChecked(), c.expectedTLS);
    EXPECT_EQ(form->usernameField()->text(), c.username);
    EXPECT_EQ(form->passwordField()->text(), c.expectedPassword);
    EXPECT_EQ(form->mainPathField()->text(), c.expectedPath);
    EXPECT_EQ(form->subPathField()->text(), c.expectedPath);
    // Return read the address and pressed nothing else.
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(f.model->cameraList().cameras().isEmpty());
}

PasteCase paste(const char *name, const char *text, bool byReturn = false)
{
    PasteCase c;
    c.name = name;
    c.text = QString::fromUtf8(text);
    c.byReturn = byReturn;
    return c;
}

PasteCase expect(PasteCase c, const char *host, const char *port, bool tls, const char *user,
                 const char *password, const char *path)
{
    c.host = QString::fromUtf8(host);
    c.expectedPort = QString::fromUtf8(port);
    c.expectedTLS = tls;
    c.username = QString::fromUtf8(user);
    c.expectedPassword = QString::fromUtf8(password);
    c.expectedPath = QString::fromUtf8(path);
    return c;
}

PasteCase before(PasteCase c, const char *port, bool tls, const char *password, const char *path)
{
    c.port = QString::fromUtf8(port);
    c.tls = tls;
    c.password = QString::fromUtf8(password);
    c.path = QString::fromUtf8(path);
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, CameraEditViewPaste,
    testing::Values(
        expect(paste("Full", "rtsp://admin:pa55@192.168.1.20:8554/stream1"), "192.168.1.20", "8554", false,
               "admin", "pa55", "stream1"),
        expect(paste("PercentEncodedPassword", "rtsp://admin:p%40ss@cam.local/live"), "cam.local", "554",
               false, "admin", "p@ss", "live"),
        expect(paste("RtspsWithoutPort", "rtsps://cam.local/live"), "cam.local", "322", true, "", "", "live"),
        // Switching RTSPS on rewrites an exact 554, also one the address named.
        expect(paste("RtspsWithPort554", "rtsps://cam.local:554/live"), "cam.local", "322", true, "", "",
               "live"),
        expect(paste("RtspsWithOwnPort", "RTSPS://cam.local:7441/live"), "cam.local", "7441", true, "", "",
               "live"),
        expect(before(paste("RtspKeepsRtspsOn", "rtsp://cam.local/live"), "8322", true, "", ""), "cam.local",
               "8322", true, "", "", "live"),
        expect(before(paste("EmptyPasswordKeepsTyped", "rtsp://admin@cam.local/x"), "554", false, "typed",
                      ""),
               "cam.local", "554", false, "admin", "typed", "x"),
        expect(before(paste("EmptyPathKeepsTyped", "rtsp://cam.local:8554"), "554", false, "", "typed/path"),
               "cam.local", "8554", false, "", "", "typed/path"),
        expect(paste("IPv6", "rtsp://[fe80::1]:8554/a"), "fe80::1", "8554", false, "", "", "a"),
        expect(paste("WithoutSchemeByReturn", "cam.local:8554/live", true), "cam.local", "8554", false, "",
               "", "live"),
        expect(paste("NoAddressByReturn", "cam.local", true), "cam.local", "554", false, "", "", ""),
        expect(paste("MalformedAddressLeftAsTyped", "rtsp://cam.local:99999/x"), "rtsp://cam.local:99999/x",
               "554", false, "", "", "")),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CameraEditViewTest, APastedPasswordLeavesNoTraceInTheHostField)
{
    auto form = open();
    form->hostField()->setFocus();
    form->hostField()->insert(QStringLiteral("rtsp://admin:hunter2@cam.local/live"));
    EXPECT_EQ(form->hostField()->text(), QStringLiteral("cam.local"));
    EXPECT_EQ(form->passwordField()->text(), QStringLiteral("hunter2"));
    // Undo in "Host" must not bring the address back with its password.
    form->hostField()->undo();
    EXPECT_FALSE(form->hostField()->text().contains(QStringLiteral("hunter2")));
}

TEST_F(CameraEditViewTest, ReturnInAnotherFieldPressesTheConfirmButton)
{
    auto form = filledNewForm();
    pressReturn(form->hostField());
    EXPECT_TRUE(f.model->cameraList().cameras().isEmpty());
    pressReturn(form->nameField());
    EXPECT_EQ(f.model->cameraList().cameras().size(), 1);
    EXPECT_EQ(form->result(), QDialog::Accepted);
}

// --- RTSPS switch and second lens --------------------------------------------------------------

TEST_F(CameraEditViewTest, RtspsSwitchMovesOnlyTheUsualPorts)
{
    struct Row
    {
        const char *port;
        bool on;
        const char *after;
    };
    for (const Row &row :
         { Row { "554", true, "322" }, Row { "8554", true, "8554" }, Row { "322", false, "554" },
           Row { "7441", false, "7441" }, Row { " 554", true, " 554" } }) {
        auto form = open();
        form->tlsSwitch()->setChecked(!row.on);
        form->portField()->setText(QString::fromLatin1(row.port));
        form->tlsSwitch()->setChecked(row.on);
        EXPECT_EQ(form->portField()->text(), QString::fromLatin1(row.after)) << row.port << " " << row.on;
    }
}

TEST_F(CameraEditViewTest, SecondLensStartsFromTheFirstLensPaths)
{
    auto form = open();
    form->mainPathField()->setText(QStringLiteral("ch_01_main_01_"));
    form->subPathField()->clear();
    form->secondLensSwitch()->setChecked(true);
    EXPECT_TRUE(form->isRowShown(form->lensMainPathField()));
    EXPECT_TRUE(form->isRowShown(form->lensSubPathField()));
    EXPECT_EQ(form->lensMainPathField()->text(), QStringLiteral("ch_02_main_02_"));
    EXPECT_EQ(form->lensSubPathField()->text(), QString());

    // Blank-only main path: no second lens; an empty sub path takes the main path.
    form->lensMainPathField()->setText(QStringLiteral(" \t "));
    EXPECT_FALSE(form->savedSecondLens());
    form->lensMainPathField()->setText(QStringLiteral(" lens2 "));
    EXPECT_EQ(form->savedSecondLens(), (LensStreams { QStringLiteral("lens2"), QStringLiteral("lens2") }));

    form->secondLensSwitch()->setChecked(false);
    EXPECT_FALSE(form->isRowShown(form->lensMainPathField()));
    EXPECT_FALSE(form->savedSecondLens());
}

// --- Brand picker ------------------------------------------------------------------------------

TEST_F(CameraEditViewTest, BrandFillsThePathsOfItsFirstSeries)
{
    auto form = open();
    form->portField()->setText(QStringLiteral("8554"));
    choose(form->brandPicker(), QStringLiteral("Hikvision"));
    // One series: no series picker; channel placeholders: the channel field.
    EXPECT_FALSE(form->isRowShown(form->seriesPicker()));
    EXPECT_TRUE(form->isRowShown(form->brandChannelField()));
    EXPECT_EQ(form->mainPathField()->text(), QStringLiteral("Streaming/Channels/101"));
    EXPECT_EQ(form->subPathField()->text(), QStringLiteral("Streaming/Channels/102"));
    EXPECT_EQ(form->portField()->text(), QStringLiteral("8554"))
        << "a series on 554 leaves the port as typed";

    // Each change of the channel resolves again; no number counts as channel 1, others pass as typed.
    struct Row
    {
        const char *channel;
        const char *main;
    };
    for (const Row &row : { Row { "2", "Streaming/Channels/201" }, Row { "", "Streaming/Channels/101" },
                            Row { "0", "Streaming/Channels/001" }, Row { "x", "Streaming/Channels/101" },
                            Row { "-3", "Streaming/Channels/-301" },
                            Row { "-9223372036854775808", "Streaming/Channels/-214748364801" } }) {
        form->brandChannelField()->setText(QString::fromLatin1(row.channel));
        EXPECT_EQ(form->mainPathField()->text(), QString::fromLatin1(row.main)) << row.channel;
    }

    // "Custom" changes no field and hides the brand's rows.
    form->mainPathField()->setText(QStringLiteral("mine"));
    choose(form->brandPicker(), QStringLiteral("Custom"));
    EXPECT_EQ(form->brandPicker()->currentText(), QStringLiteral("Custom"));
    EXPECT_EQ(form->mainPathField()->text(), QStringLiteral("mine"));
    EXPECT_FALSE(form->isRowShown(form->brandChannelField()));
    EXPECT_FALSE(form->isRowShown(form->seriesPicker()));
}

TEST_F(CameraEditViewTest, SeriesPickerOffersEachVariantAndWritesItsPort)
{
    auto form = open();
    choose(form->brandPicker(), QStringLiteral("Eneo"));
    EXPECT_TRUE(form->isRowShown(form->seriesPicker()));
    EXPECT_EQ(form->seriesPicker()->count(), 5);
    EXPECT_EQ(form->mainPathField()->text(), QStringLiteral("1/stream1"));
    EXPECT_FALSE(form->isRowShown(form->brandChannelField()));

    choose(form->seriesPicker(), QStringLiteral("MHR recorders"));
    EXPECT_TRUE(form->isRowShown(form->brandChannelField()));
    EXPECT_EQ(form->mainPathField()->text(), QStringLiteral("live/main0"));
    EXPECT_EQ(form->subPathField()->text(), QStringLiteral("live/second0"));
    EXPECT_EQ(form->portField()->text(), QStringLiteral("5554"));

    // A variant without a sub path gives the main path twice; unnamed variants read "Default".
    choose(form->brandPicker(), QStringLiteral("Panasonic"));
    EXPECT_EQ(form->mainPathField()->text(), QStringLiteral("MediaInput/h264"));
    EXPECT_EQ(form->subPathField()->text(), QStringLiteral("MediaInput/h264"));
    choose(form->brandPicker(), QStringLiteral("Reolink"));
    EXPECT_EQ(form->seriesPicker()->itemText(0), QStringLiteral("Default"));
    EXPECT_EQ(form->seriesPicker()->currentIndex(), 0);
    EXPECT_EQ(form->mainPathField()->text(), QStringLiteral("Preview_01_main"));
}

// Rows come and go (the brand's series and channel, the second lens); the sheet follows, so no
// row and no line of a help text is ever cut off at its bottom.
TEST_F(CameraEditViewTest, EveryRowStaysWhollyInsideTheSheetWhateverRowsAreShown)
{
    auto form = open();
    auto everythingFits = [&](const char *step) {
        spinFor(20ms);
        int checked = 0;
        for (const QWidget *piece : form->findChildren<QWidget *>()) {
            if (piece->window() != form.get() || !piece->isVisible())
                continue;
            const QRect where(piece->mapTo(form.get(), QPoint(0, 0)), piece->size());
            EXPECT_TRUE(form->rect().contains(where))
                << step << ": " << piece->metaObject()->className() << " at y " << where.top() << ".."
                << where.bottom() << " in a sheet " << form->height() << " high";
            if (const auto *label = qobject_cast<const QLabel *>(piece); label && label->wordWrap())
                EXPECT_GE(label->height(), label->heightForWidth(label->width()))
                    << step << ": " << label->text().left(30).toStdString();
            ++checked;
        }
        EXPECT_GT(checked, 20) << step;
    };
    everythingFits("new camera");
    choose(form->brandPicker(), QStringLiteral("Eneo"));
    everythingFits("Eneo");
    choose(form->seriesPicker(), QStringLiteral("MHR recorders"));
    ASSERT_TRUE(form->isRowShown(form->brandChannelField()));
    everythingFits("MHR recorders");
    form->secondLensSwitch()->setChecked(true);
    everythingFits("second lens");
    // Narrowest: the help texts wrap onto more lines.
    form->resize(form->minimumWidth(), form->height());
    everythingFits("narrowest");
    // Rows gone again: the sheet takes its height back.
    const int tall = form->height();
    form->secondLensSwitch()->setChecked(false);
    choose(form->brandPicker(), QStringLiteral("Custom"));
    everythingFits("custom");
    EXPECT_LT(form->height(), tall);
}

TEST_F(CameraEditViewTest, BrandWhosePathIsAlreadyTheFormsChangesNothing)
{
    auto form = open();
    form->mainPathField()->setText(QStringLiteral("videoMain"));
    form->subPathField()->setText(QStringLiteral("my-sub"));
    form->portField()->setText(QStringLiteral("88"));
    choose(form->brandPicker(), QStringLiteral("Foscam"));
    EXPECT_EQ(form->subPathField()->text(), QStringLiteral("my-sub"));
    EXPECT_EQ(form->portField()->text(), QStringLiteral("88"));
}

// --- Saving ------------------------------------------------------------------------------------

TEST_F(CameraEditViewTest, AddStoresTheRecordAndThePasswordApart)
{
    auto form = filledNewForm();
    form->nameField()->setText(QStringLiteral(" Gate "));
    form->hostField()->setText(QStringLiteral("  cam.local "));
    form->usernameField()->setText(QStringLiteral("admin"));
    form->passwordField()->setText(QStringLiteral("s3cret"));
    form->mainPathField()->setText(QStringLiteral(" main "));
    form->subPathField()->setText(QStringLiteral("sub"));
    form->tlsSwitch()->setChecked(true);
    form->onvifPortField()->setText(QStringLiteral(" 8000"));
    form->secondLensSwitch()->setChecked(true);
    form->lensMainPathField()->setText(QStringLiteral("lens2"));
    ASSERT_TRUE(form->confirmButton()->isEnabled());
    form->confirmButton()->click();

    const CameraConfig &saved = onlyCamera();
    EXPECT_FALSE(saved.id.isNull());
    EXPECT_EQ(saved.name, QStringLiteral(" Gate "));
    EXPECT_EQ(saved.host, QStringLiteral("cam.local"));
    EXPECT_EQ(saved.port, 322);
    EXPECT_EQ(saved.username, QStringLiteral("admin"));
    EXPECT_EQ(saved.transport,
              CameraTransport(DirectRTSP { QStringLiteral(" main "), QStringLiteral("sub") }));
    EXPECT_TRUE(saved.useTLS);
    EXPECT_EQ(saved.onvifPort, std::optional<quint16>(8000));
    EXPECT_EQ(saved.secondLens, (LensStreams { QStringLiteral("lens2"), QStringLiteral("sub") }));
    EXPECT_EQ(f.storedPassword(saved.id), QStringLiteral("s3cret"));
    EXPECT_EQ(form->result(), QDialog::Accepted);
    EXPECT_FALSE(form->isVisible());
}

TEST_F(CameraEditViewTest, AddWithoutPasswordStoresNone)
{
    auto form = filledNewForm();
    form->confirmButton()->click();
    const CameraConfig &saved = onlyCamera();
    EXPECT_FALSE(f.storedPassword(saved.id));
    EXPECT_FALSE(saved.onvifPort);
    EXPECT_FALSE(saved.secondLens);
    EXPECT_EQ(saved.port, 554);
}

TEST_F(CameraEditViewTest, CancelStoresNothing)
{
    auto form = filledNewForm();
    form->cancelButton()->click();
    EXPECT_TRUE(f.model->cameraList().cameras().isEmpty());
    EXPECT_EQ(form->result(), QDialog::Rejected);
}

TEST_F(CameraEditViewTest, SaveKeepsTheStoredPasswordUnlessOneIsTyped)
{
    const CameraConfig gate
        = f.addCamera(QStringLiteral("Gate"), QStringLiteral("10.0.0.5"),
                      DirectRTSP { QStringLiteral("m"), QStringLiteral("s") }, QStringLiteral("old"));
    {
        auto form = open(gate);
        form->nameField()->setText(QStringLiteral("Front gate"));
        form->confirmButton()->click();
    }
    EXPECT_EQ(onlyCamera().id, gate.id);
    EXPECT_EQ(onlyCamera().name, QStringLiteral("Front gate"));
    EXPECT_EQ(f.storedPassword(gate.id), QStringLiteral("old"));

    auto form = open(onlyCamera());
    form->passwordField()->setText(QStringLiteral("new"));
    form->confirmButton()->click();
    EXPECT_EQ(f.storedPassword(gate.id), QStringLiteral("new"));
}

struct RecorderSaveCase
{
    const char *name;
    CameraTransport transport;
    bool storedTLS;
    bool savedTLS;
};

class CameraEditViewRecorderSave : public CameraEditViewTest,
                                   public testing::WithParamInterface<RecorderSaveCase>
{
};

TEST_P(CameraEditViewRecorderSave, KeepsTheChannelRecordAndSetsTheKindsOwnTLS)
{
    const RecorderSaveCase &c = GetParam();
    CameraConfig camera = recorderCamera(c.transport, c.storedTLS);
    f.model->cameraList().addCamera(camera, QStringLiteral("token"));
    auto form = open(camera);
    // The stored ONVIF port would otherwise block saving from a field that is not shown.
    EXPECT_TRUE(form->isValid());
    form->nameField()->setText(QStringLiteral("Renamed"));
    form->passwordField()->setText(QStringLiteral("typed"));
    form->confirmButton()->click();

    const CameraConfig &saved = onlyCamera();
    EXPECT_EQ(saved.name, QStringLiteral("Renamed"));
    EXPECT_EQ(saved.transport, c.transport);
    EXPECT_EQ(saved.useTLS, c.savedTLS);
    EXPECT_FALSE(saved.onvifPort);
    EXPECT_FALSE(saved.secondLens);
    // A Lumora NVR camera's password is its device token: a typed one replaces it.
    EXPECT_EQ(f.storedPassword(saved.id), QStringLiteral("typed"));
}

INSTANTIATE_TEST_SUITE_P(Recorders, CameraEditViewRecorderSave,
                         testing::Values(RecorderSaveCase { "ReolinkNVR", kReolinkChannel, true, false },
                                         RecorderSaveCase { "LumoraNVR", kLumoraChannel, false, true },
                                         RecorderSaveCase { "FoscamNVR", NVRChannelIndex { 7 }, true,
                                                            false }),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CameraEditViewTest, FoscamNVRChannelIsSavedFromItsField)
{
    CameraConfig camera = recorderCamera(NVRChannelIndex { 7 }, false);
    f.model->cameraList().addCamera(camera, QString());
    auto form = open(camera);
    EXPECT_EQ(form->cameraIndexField()->text(), QStringLiteral("7"));
    // The paths of the kind are the recorder's fixed ones.
    EXPECT_EQ(form->mainPathField()->text(), QStringLiteral("videoMain"));
    form->cameraIndexField()->setText(QStringLiteral("12"));
    form->confirmButton()->click();
    EXPECT_EQ(onlyCamera().transport, CameraTransport(NVRChannelIndex { 12 }));
}

TEST_F(CameraEditViewTest, SavingForgetsTheCertificatesOfTheCamerasHost)
{
    f.trust.record(QStringLiteral("cam.local"), 322, kFingerprint);
    f.trust.record(QStringLiteral("other.local"), 322, kFingerprint);
    auto form = filledNewForm();
    form->hostField()->setText(QStringLiteral("CAM.local"));
    form->confirmButton()->click();
    EXPECT_EQ(f.trust.entries().keys(), QStringList { QStringLiteral("other.local:322") });
}

TEST_F(CameraEditViewTest, MovingACameraForgetsTheOldHostUnlessAnotherCameraUsesIt)
{
    const CameraConfig gate = f.addCamera(QStringLiteral("Gate"), QStringLiteral("old.local"),
                                          DirectRTSP { QStringLiteral("m"), QStringLiteral("s") });
    f.trust.record(QStringLiteral("old.local"), 322, kFingerprint);
    f.trust.record(QStringLiteral("new.local"), 322, kFingerprint);
    {
        auto form = open(gate);
        form->hostField()->setText(QStringLiteral("new.local"));
        form->confirmButton()->click();
    }
    EXPECT_TRUE(f.trust.entries().isEmpty());

    // Two cameras on one recorder: moving one keeps the pin the other relies on.
    const CameraConfig a
        = f.addCamera(QStringLiteral("A"), QStringLiteral("nvr.local"), NVRChannelIndex { 0 });
    f.addCamera(QStringLiteral("B"), QStringLiteral("nvr.local"), NVRChannelIndex { 1 });
    f.trust.record(QStringLiteral("nvr.local"), 443, kFingerprint);
    auto form = open(a);
    form->hostField()->setText(QStringLiteral("elsewhere.local"));
    form->confirmButton()->click();
    EXPECT_EQ(f.trust.entries().keys(), QStringList { QStringLiteral("nvr.local:443") });
}

TEST_F(CameraEditViewTest, PasswordTheStoreRefusesIsReportedAfterTheRecordIsStored)
{
    f.credentials->failWrites(SecretStoreError { SecretStoreError::Kind::WriteFailed,
                                                 QStringLiteral("The keyring refused the change.") });
    auto form = filledNewForm();
    form->usernameField()->setText(QStringLiteral("admin"));
    form->passwordField()->setText(QStringLiteral("s3cret"));
    QStringList reported;
    QObject::connect(form.get(), &CameraEditView::passwordNotSaved,
                     [&](const CameraConfig &, const QString &message) { reported.append(message); });
    form->confirmButton()->click();
    EXPECT_EQ(reported, QStringList { QStringLiteral("The keyring refused the change.") });
    EXPECT_EQ(onlyCamera().name, QStringLiteral("Gate"));
    EXPECT_FALSE(form->isVisible());
}

} // namespace

/*
 * Tests the ONVIF PTZ driver at two levels. First, its static helpers: velocity text, and readers
 * for profiles, nodes, presets and the IR cut filter, each fed a hand-built XML reply. Second,
 * open() and every operation against `test::ONVIFSimulator`, comparing the request bodies the
 * device logged. SilentFetcher records, in order, which ports open() tries, without answering any
 * of them. The driver's remembered-port cache outlives a single test, so every test that opens a
 * driver clears it first.
 */
#include "Devices/ONVIFPTZ.h"

#include "Base/Clock.h"
#include "Model/CameraManagementError.h"
#include "Net/URLSessionFetcher.h"
#include "Protocols/ONVIF/ONVIFError.h"
#include "support/ONVIFSimulator.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace daze;
using namespace std::chrono_literals;

namespace {

const QString kHost = QStringLiteral("127.0.0.1");

// Wraps the fragment in a root element that declares the tt prefix, so fragments using tt:
// elements parse. A parse failure fails the test and returns an empty ONVIFXML, so the check after
// it still runs.
ONVIFXML reply(const char *inner)
{
    const std::optional<ONVIFXML> root
        = ONVIFXML::parse(QByteArray("<r xmlns:tt=\"urn:tt\">") + inner + "</r>");
    EXPECT_TRUE(root) << inner;
    return root.value_or(ONVIFXML {});
}

// Records the ports asked; no port answers.
class SilentFetcher : public HTTPFetching
{
public:
    QCoro::Task<QByteArray> send(HTTPRequest) override { throw std::logic_error("not used"); }
    // The co_return makes this a coroutine, so the unreachable error is raised when the task runs.
    // The port has already been recorded by then.
    QCoro::Task<HTTPResponse> sendReturningStatus(HTTPRequest request) override
    {
        ports.append(quint16(request.url.port()));
        throw CameraManagementError::unreachable();
        co_return HTTPResponse {};
    }
    QList<quint16> ports;
};

// Passes only on a CameraManagementError of the notSupported kind. Success is reported as a
// failure, and other exception types propagate and fail the test.
template<typename T>
void expectNotSupported(QCoro::Task<T> task)
{
    try {
        test::runTask(std::move(task));
        ADD_FAILURE() << "succeeded";
    } catch (const CameraManagementError &error) {
        EXPECT_EQ(error.kind(), CameraManagementError::Kind::notSupported);
    }
}

// The pan-tilt magnitude is kept between 0.10 and 1.00 and printed with two decimals. 0.05 and -2
// both become 0.10. 3, 0.999 and NaN become 1.00. Zoom is always 0.50 whatever the speed, and its
// sign follows the direction.
TEST(ONVIFPTZValues, Velocity)
{
    using D = PTZDirection;
    const std::tuple<PTZAction, double, const char *> rows[] = {
        { PTZAction::move(D::right), 0.05, "<tt:PanTilt x=\"0.10\" y=\"0.00\"/>" },
        { PTZAction::move(D::upLeft), 0.5, "<tt:PanTilt x=\"-0.50\" y=\"0.50\"/>" },
        { PTZAction::move(D::downRight), 3, "<tt:PanTilt x=\"1.00\" y=\"-1.00\"/>" },
        { PTZAction::move(D::down), NAN, "<tt:PanTilt x=\"0.00\" y=\"-1.00\"/>" },
        { PTZAction::move(D::left), -2, "<tt:PanTilt x=\"-0.10\" y=\"0.00\"/>" },
        { PTZAction::move(D::up), 0.999, "<tt:PanTilt x=\"0.00\" y=\"1.00\"/>" },
        { PTZAction::zoomIn(), 0.1, "<tt:Zoom x=\"0.50\"/>" },
        { PTZAction::zoomOut(), 1, "<tt:Zoom x=\"-0.50\"/>" },
    };
    // describe(action) names the failing row.
    for (const auto &[action, speed, expected] : rows)
        EXPECT_EQ(ONVIFPTZ::velocity(action, speed), QString::fromLatin1(expected))
            << describe(action).toStdString();
}

// The reader takes the first Profiles entry that has both a token and a PTZConfiguration. The
// first entry lacks a token and the second lacks a PTZConfiguration, so p1 wins. Its node N1 is
// the configuration's token, even though the NodeToken element is empty.
TEST(ONVIFPTZValues, Readers)
{
    const auto profile = ONVIFPTZ::ptzProfile(reply(
        "<Profiles><PTZConfiguration token=\"x\"/></Profiles>"
        "<Profiles "
        "token=\"p0\"><VideoSourceConfiguration><SourceToken>S0</SourceToken></VideoSourceConfiguration>"
        "</Profiles>"
        "<Profiles token=\"p1\"><PTZConfiguration token=\"N1\"><NodeToken></NodeToken></PTZConfiguration>"
        "<VideoSourceConfiguration><SourceToken>S1</SourceToken></VideoSourceConfiguration></Profiles>"));
    EXPECT_EQ(profile,
              (ONVIFPTZ::Profile { QStringLiteral("p1"), QStringLiteral("N1"), QStringLiteral("S1") }));
    // A bare PTZConfiguration still makes a profile, just without a node or a video source.
    EXPECT_EQ(ONVIFPTZ::ptzProfile(reply("<Profiles token=\"p\"><PTZConfiguration/></Profiles>")),
              (ONVIFPTZ::Profile { QStringLiteral("p"), std::nullopt, std::nullopt }));
    // Without any PTZConfiguration there is no profile.
    EXPECT_FALSE(ONVIFPTZ::ptzProfile(reply("<Profiles token=\"p\"/>")));

    // The first node has pan-tilt and generic zoom spaces and up to 16 presets. In the second, the
    // zoom space's URI names a pan-tilt space, and a non-numeric maximum reads as 0.
    EXPECT_EQ(
        ONVIFPTZ::readNode(reply(
            "<PTZNode><SupportedPTZSpaces><ContinuousPanTiltVelocitySpace/><ContinuousZoomVelocitySpace>"
            "<URI>http://www.onvif.org/ver10/tptz/ZoomSpaces/VelocityGenericSpace</URI>"
            "</ContinuousZoomVelocitySpace></SupportedPTZSpaces>"
            "<MaximumNumberOfPresets>16</MaximumNumberOfPresets></PTZNode>")),
        (ONVIFPTZ::Node { true, true, 16 }));
    EXPECT_EQ(
        ONVIFPTZ::readNode(reply("<PTZNode><SupportedPTZSpaces><ContinuousZoomVelocitySpace>"
                                 "<URI>http://example/PanTiltSpaces/X</URI></ContinuousZoomVelocitySpace>"
                                 "</SupportedPTZSpaces><MaximumNumberOfPresets>x</MaximumNumberOfPresets>"
                                 "</PTZNode>")),
        (ONVIFPTZ::Node { false, false, 0 }));

    // Only the first preset is marked built-in. A preset without a token is dropped, and a blank
    // name becomes "Preset" plus the token.
    EXPECT_EQ(
        ONVIFPTZ::readPresets(reply("<Preset token=\"1\"><Name>TopMost</Name></Preset><Preset><Name>x</Name>"
                                    "</Preset><Preset token=\"7\"><Name> </Name></Preset>"
                                    "<Preset token=\"8\"><Name>Door</Name></Preset>")),
        (QList<PTZPreset> { { QStringLiteral("1"), QStringLiteral("TopMost"), true },
                            { QStringLiteral("7"), QStringLiteral("Preset 7"), false },
                            { QStringLiteral("8"), QStringLiteral("Door"), false } }));

    // "auto" maps to auto, "ON" to color and "OFF" to blackWhite. Any other value, or a missing
    // filter, gives nullopt.
    const std::pair<const char *, std::optional<QString>> ircut[] = {
        { "<S><tt:IrCutFilter>auto</tt:IrCutFilter></S>", QStringLiteral("auto") },
        { "<S><tt:IrCutFilter>ON</tt:IrCutFilter></S>", QStringLiteral("color") },
        { "<S><tt:IrCutFilter>OFF</tt:IrCutFilter></S>", QStringLiteral("blackWhite") },
        { "<S><tt:IrCutFilter>NIGHT</tt:IrCutFilter></S>", std::nullopt },
        { "<S/>", std::nullopt },
    };
    for (const auto &[text, expected] : ircut)
        EXPECT_EQ(ONVIFPTZ::irCutFilter(reply(text)), expected) << text;
}

// An empty port list fails without any fetch. An explicit list tries only its own ports. nullopt
// tries the default ports in a fixed order. A host with a space is rejected before any fetch is
// made.
TEST(ONVIFPTZOpen, CandidatePortsAndOrder)
{
    ONVIFPTZ::forgetRememberedPorts();
    SilentFetcher fetcher;
    EXPECT_THROW(test::runTask(ONVIFPTZ::open(kHost, QList<quint16> {}, {}, {}, fetcher, Clock::system())),
                 ONVIFError);
    EXPECT_THROW(
        test::runTask(ONVIFPTZ::open(kHost, QList<quint16> { 554 }, {}, {}, fetcher, Clock::system())),
        ONVIFError);
    // 554 is the only port recorded across both calls, which shows the empty list before it
    // contacted nothing.
    EXPECT_EQ(fetcher.ports, (QList<quint16> { 554 }));
    fetcher.ports.clear();
    EXPECT_THROW(test::runTask(ONVIFPTZ::open(kHost, std::nullopt, {}, {}, fetcher, Clock::system())),
                 ONVIFError);
    EXPECT_EQ(fetcher.ports, (QList<quint16> { 80, 8000, 888, 8080, 2020 }));
    // A bad host never reaches the network.
    fetcher.ports.clear();
    EXPECT_THROW(
        test::runTask(ONVIFPTZ::open(QStringLiteral("a b"), std::nullopt, {}, {}, fetcher, Clock::system())),
        ONVIFError);
    EXPECT_TRUE(fetcher.ports.isEmpty());
}

// Each test clears the remembered ports first and ends by requiring that the simulator's own
// checks found no faults.
class ONVIFPTZDevice : public ::testing::Test
{
protected:
    void SetUp() override { ONVIFPTZ::forgetRememberedPorts(); }
    void TearDown() override { device.expectNoFailedChecks(); }

    std::shared_ptr<ONVIFPTZ> open(std::optional<QList<quint16>> ports,
                                   QString password = test::ONVIFSimulator::password)
    {
        return test::runTask(ONVIFPTZ::open(kHost, std::move(ports), test::ONVIFSimulator::user,
                                            std::move(password), URLSessionFetcher::shared(),
                                            Clock::system()));
    }
    test::ONVIFSimulator device;
};

// The simulator listens on two ports and open() ends up on the second, remembering it for this
// host. The device clock runs 90 s ahead, and the measured offset must be within 3 s of that.
TEST_F(ONVIFPTZDevice, EveryOperationAgainstADeviceAheadByNinetySeconds)
{
    ASSERT_TRUE(device.start({ QStringLiteral("--ports"), QStringLiteral("2"), QStringLiteral("--html-ports"),
                               QStringLiteral("0") }));
    const auto driver = open(device.ports);
    EXPECT_EQ(driver->client().port(), device.ports[1]);
    EXPECT_EQ(ONVIFPTZ::rememberedPort(kHost), device.ports[1]);
    EXPECT_NEAR(driver->client().clockOffset(), 90.0, 3.0);
    const PTZFeatures features = test::runTask(driver->features());
    EXPECT_EQ(features, (PTZFeatures { true, true, true, true, true, true, false, std::nullopt }));

    const QList<PTZPreset> presets = test::runTask(driver->presets());
    ASSERT_EQ(presets.size(), 3);
    EXPECT_TRUE(presets[0].isBuiltIn);
    EXPECT_EQ(presets[2].name, QStringLiteral("Preset 3"));

    // focusNear is started but never stopped. So Move is logged twice while Stop carries only one
    // imaging entry, the one for focusFar.
    test::runTask(driver->start(PTZAction::move(PTZDirection::upLeft), 0.5));
    test::runTask(driver->stop(PTZAction::move(PTZDirection::upLeft)));
    test::runTask(driver->start(PTZAction::zoomIn(), 0.2));
    test::runTask(driver->stop(PTZAction::zoomIn()));
    test::runTask(driver->start(PTZAction::focusFar(), 0.2));
    test::runTask(driver->stop(PTZAction::focusFar()));
    test::runTask(driver->start(PTZAction::focusNear(), 0.2));
    test::runTask(driver->goTo(presets[1]));
    // The new preset gets id 10 from the device. Its name is sent XML-escaped, as the SetPreset
    // body below shows.
    const PTZPreset added = test::runTask(driver->savePreset(QStringLiteral("Gate <&>"), std::nullopt));
    EXPECT_EQ(added, (PTZPreset { QStringLiteral("10"), QStringLiteral("Gate <&>"), false }));
    // The replace sends the old preset's token in SetPreset and keeps id 2.
    const PTZPreset replaced = test::runTask(driver->savePreset(QStringLiteral("Door 2"), presets[1]));
    EXPECT_EQ(replaced.id, QStringLiteral("2"));
    test::runTask(driver->deletePreset(added));
    EXPECT_EQ(test::runTask(driver->settings()),
              (QList<CameraSetting> {
                  { CameraSettingID::dayNight,
                    CameraSetting::Choice { QStringLiteral("auto"), CameraSetting::Option::dayNight() } } }));
    // The change request lists no options. blackWhite is sent as IrCutFilter OFF with
    // ForcePersistence, and the following read shows it took effect.
    test::runTask(driver->change(CameraSettingID::dayNight,
                                 CameraSetting::Choice { QStringLiteral("blackWhite"), {} }));
    EXPECT_EQ(std::get<CameraSetting::Choice>(test::runTask(driver->settings()).first().value).current,
              QStringLiteral("blackWhite"));
    // Each of these is rejected as notSupported: "on" is not a day/night option, infrared is not
    // offered, and setting the lens is not supported. lens() reads back as empty.
    expectNotSupported(
        driver->change(CameraSettingID::dayNight, CameraSetting::Choice { QStringLiteral("on"), {} }));
    expectNotSupported(
        driver->change(CameraSettingID::infrared, CameraSetting::Choice { QStringLiteral("auto"), {} }));
    expectNotSupported(driver->setLens(PTZLensAxis::zoom, 3));
    EXPECT_EQ(test::runTask(driver->lens()), PTZLens {});
    test::runTask(driver->close());

    const QString ptz = QStringLiteral("xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\"");
    const QString img = QStringLiteral("xmlns=\"http://www.onvif.org/ver20/imaging/wsdl\"");
    EXPECT_EQ(
        device.bodies(QStringLiteral("GetNode")),
        QStringList { QStringLiteral("<GetNode %1><NodeToken>PTZNODE_1</NodeToken></GetNode>").arg(ptz) });
    EXPECT_EQ(
        device.bodies(QStringLiteral("GetProfiles")),
        QStringList { QStringLiteral("<GetProfiles xmlns=\"http://www.onvif.org/ver10/media/wsdl\"/>") });
    EXPECT_EQ(
        device.bodies(QStringLiteral("ContinuousMove")),
        (QStringList { QStringLiteral("<ContinuousMove %1><ProfileToken>prof_ptz</ProfileToken><Velocity>"
                                      "<tt:PanTilt x=\"-0.50\" y=\"0.50\"/></Velocity></ContinuousMove>")
                           .arg(ptz),
                       QStringLiteral("<ContinuousMove %1><ProfileToken>prof_ptz</ProfileToken><Velocity>"
                                      "<tt:Zoom x=\"0.50\"/></Velocity></ContinuousMove>")
                           .arg(ptz) }));
    // Stopping a move and stopping a zoom send the same body, halting pan-tilt and zoom together.
    EXPECT_EQ(device.bodies(QStringLiteral("Stop")),
              (QStringList {
                  QStringLiteral("<Stop %1><ProfileToken>prof_ptz</ProfileToken><PanTilt>true</PanTilt>"
                                 "<Zoom>true</Zoom></Stop>")
                      .arg(ptz),
                  QStringLiteral("<Stop %1><ProfileToken>prof_ptz</ProfileToken><PanTilt>true</PanTilt>"
                                 "<Zoom>true</Zoom></Stop>")
                      .arg(ptz),
                  QStringLiteral("<Stop %1><VideoSourceToken>VS_1</VideoSourceToken></Stop>").arg(img) }));
    // Focus is sent at a fixed speed, so both requests of 0.2 go out as 0.5: positive for far and
    // negative for near.
    EXPECT_EQ(device.bodies(QStringLiteral("Move")),
              (QStringList {
                  QStringLiteral("<Move %1><VideoSourceToken>VS_1</VideoSourceToken><Focus><tt:Continuous>"
                                 "<tt:Speed>0.5</tt:Speed></tt:Continuous></Focus></Move>")
                      .arg(img),
                  QStringLiteral("<Move %1><VideoSourceToken>VS_1</VideoSourceToken><Focus><tt:Continuous>"
                                 "<tt:Speed>-0.5</tt:Speed></tt:Continuous></Focus></Move>")
                      .arg(img) }));
    EXPECT_EQ(
        device.bodies(QStringLiteral("SetPreset")),
        (QStringList { QStringLiteral("<SetPreset %1><ProfileToken>prof_ptz</ProfileToken><PresetName>Gate "
                                      "&lt;&amp;&gt;</PresetName></SetPreset>")
                           .arg(ptz),
                       QStringLiteral("<SetPreset %1><ProfileToken>prof_ptz</ProfileToken><PresetName>Door 2"
                                      "</PresetName><PresetToken>2</PresetToken></SetPreset>")
                           .arg(ptz) }));
    EXPECT_EQ(
        device.bodies(QStringLiteral("GotoPreset")),
        QStringList { QStringLiteral("<GotoPreset %1><ProfileToken>prof_ptz</ProfileToken><PresetToken>2"
                                     "</PresetToken></GotoPreset>")
                          .arg(ptz) });
    EXPECT_EQ(
        device.bodies(QStringLiteral("RemovePreset")),
        QStringList { QStringLiteral("<RemovePreset %1><ProfileToken>prof_ptz</ProfileToken><PresetToken>10"
                                     "</PresetToken></RemovePreset>")
                          .arg(ptz) });
    EXPECT_EQ(
        device.bodies(QStringLiteral("SetImagingSettings")),
        QStringList { QStringLiteral("<SetImagingSettings %1><VideoSourceToken>VS_1</VideoSourceToken>"
                                     "<ImagingSettings><tt:IrCutFilter>OFF</tt:IrCutFilter></ImagingSettings>"
                                     "<ForcePersistence>true</ForcePersistence></SetImagingSettings>")
                          .arg(img) });
}

// After authentication fails, open() tries no other port: every request went to the first port. No
// port is remembered for the host.
TEST_F(ONVIFPTZDevice, RefusedServiceQueryEndsOpen)
{
    ASSERT_TRUE(device.start({ QStringLiteral("--ports"), QStringLiteral("2") }));
    try {
        open(device.ports, QStringLiteral("wrong"));
        ADD_FAILURE() << "opened";
    } catch (const ONVIFError &error) {
        EXPECT_EQ(error.kind(), ONVIFError::Kind::authenticationFailed);
    }
    for (const QJsonObject &request : device.requests())
        EXPECT_EQ(request.value(QStringLiteral("port")).toInt(), device.ports[0]);
    EXPECT_FALSE(ONVIFPTZ::rememberedPort(kHost));
}

// Without a PTZ profile or imaging, features are empty. Listings and stops are answered locally,
// which the unchanged request count shows. Starts and preset operations fail with notSupported.
TEST_F(ONVIFPTZDevice, CameraWithoutPTZProfileOrImaging)
{
    ASSERT_TRUE(device.start({ QStringLiteral("--no-ptz"), QStringLiteral("--no-imaging") }));
    const auto driver = open(device.ports);
    EXPECT_EQ(test::runTask(driver->features()), PTZFeatures {});
    const qsizetype before = device.requests().size();
    EXPECT_TRUE(test::runTask(driver->presets()).isEmpty());
    EXPECT_TRUE(test::runTask(driver->settings()).isEmpty());
    test::runTask(driver->stop(PTZAction::focusNear()));
    test::runTask(driver->stop(PTZAction::move(PTZDirection::up)));
    EXPECT_EQ(device.requests().size(), before);
    expectNotSupported(driver->start(PTZAction::move(PTZDirection::up), 0.5));
    expectNotSupported(driver->start(PTZAction::focusFar(), 0.5));
    expectNotSupported(driver->goTo(PTZPreset { QStringLiteral("1"), QStringLiteral("a"), false }));
    expectNotSupported(driver->savePreset(QStringLiteral("a"), std::nullopt));
    expectNotSupported(driver->deletePreset(PTZPreset { QStringLiteral("1"), QStringLiteral("a"), false }));
}

// An HTML 500 for GetMoveOptions and a device with no IR cut filter leave open() working, with no
// focus or day/night source. A SetPreset reply without a token makes the preset's id the name that
// was sent.
TEST_F(ONVIFPTZDevice, ImagingProbesNeverFailOpenAndPresetIdFallsBackToTheName)
{
    ASSERT_TRUE(
        device.start({ QStringLiteral("--misbehave"), QStringLiteral("html500"),
                       QStringLiteral("--misbehave-op"), QStringLiteral("GetMoveOptions"),
                       QStringLiteral("--no-ircut"), QStringLiteral("--preset-reply-without-token") }));
    const auto driver = open(device.ports);
    EXPECT_FALSE(driver->focusSource());
    EXPECT_FALSE(driver->dayNightSource());
    EXPECT_EQ(test::runTask(driver->savePreset(QStringLiteral("Yard"), std::nullopt)).id,
              QStringLiteral("Yard"));
}

} // namespace

// The timeline over a real playback model, whose recorder is the fake backend and engine of the
// playback contracts: what the pointer, the buttons and the menu do reach the model and the
// engine, and the engine's playback moves the window.
#include "App/PlaybackModel.h"
#include "Storage/MemoryCredentialStore.h"
#include "UI/Playback/PlaybackTimelineCanvas.h"
#include "UI/Playback/PlaybackTimelineView.h"
#include "UI/WindowTestSupport.h"
#include "support/FakePlayback.h"
#include "support/TestClocks.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QToolButton>

#include <gtest/gtest.h>

namespace daze {
namespace {

using Kind = PlaybackEvent::Kind;

// 2026-12-14 00:00:00 UTC; the recorder files in UTC.
constexpr quint32 kDay = 1'797'206'400;

// Both cameras share host and HTTPS port 8443, the one NVR of the fixture; only the name differs,
// and it is also the channel's cameraID.
CameraConfig lumoraCamera(const QString &name)
{
    CameraConfig camera;
    camera.id = QUuid::createUuid();
    camera.name = name;
    camera.host = QStringLiteral("127.0.0.1");
    camera.port = 8554;
    LumoraNVRChannel channel;
    channel.cameraID = name;
    channel.httpsPort = 8443;
    camera.transport = channel;
    return camera;
}

// from and to count seconds after kDay; without to, end keeps PlaybackEvent's default.
PlaybackEvent detection(Kind kind, quint32 from, std::optional<quint32> to, qint64 id)
{
    PlaybackEvent event;
    event.kind = kind;
    event.start = kDay + from;
    if (to)
        event.end = kDay + *to;
    event.id = id;
    return event;
}

void sendMouse(QWidget &widget, QEvent::Type type, QPointF at)
{
    // A press or move carries the held left button and a release none; only press and release name
    // a button, a move names none.
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent e(type, at, widget.mapToGlobal(at), button, held, Qt::NoModifier);
    QApplication::sendEvent(&widget, &e);
}

// Two cameras of one Lumora NVR, both selected; the front one has events, the yard none.
class PlaybackTimelineOverModel : public ::testing::Test
{
protected:
    PlaybackTimelineOverModel()
    {
        const QList<CameraConfig> cameras { front, yard };
        for (const CameraConfig &camera : cameras)
            (void)store->setPassword(QStringLiteral("token"), camera.id);
        PlaybackModel::Services services;
        services.clock = &clock;
        // Every backend the factory makes replaces backend, so engine() and seeks() read the one
        // made last: front has channel 1 and records 20 to 900 s, yard has channel 2 and records
        // 50 to 80 s.
        services.makeBackend = [this](const PlaybackModel::Group &, const QString &) {
            auto made = std::make_shared<test::FakePlaybackBackend>();
            made->zone = QTimeZone::utc();
            made->channelsByCamera = { { front.id, 1 }, { yard.id, 2 } };
            made->segmentsByCamera
                = { { front.id, { { kDay + 20, kDay + 900 } } }, { yard.id, { { kDay + 50, kDay + 80 } } } };
            // Only front has events: motion 100–200, a vehicle 150–160 inside it, and a person
            // 400–420.
            made->eventsByCamera
                = { { front.id,
                      { detection(Kind::motion, 100, 200, 1), detection(Kind::vehicle, 150, 160, 2),
                        detection(Kind::person, 400, 420, 3) } } };
            backend = made;
            return made;
        };
        model = std::make_unique<PlaybackModel>(cameras, store, std::move(services));
        model->start();
        // Toggled in this order, the selection lists front then yard, which the drag test checks.
        model->toggleCamera(front.id);
        model->toggleCamera(yard.id);
        view = std::make_unique<PlaybackTimelineView>(*model, clock);
        view->resize(600, view->sizeHint().height());
        view->show();
        // With the 600-point width set above, an x coordinate equals seconds after kDay, which
        // lane() relies on.
        canvas().setWindow(0, 600); // one point per second
    }

    PlaybackTimelineCanvas &canvas() { return view->canvas(); }
    test::FakePlaybackEngine &engine() { return *backend->engines().last(); }
    QStringList seeks() { return engine().calls().filter(QStringLiteral("seek(")); }
    // x is the second itself; y is 12 points below the top of lane index, under the ruler.
    QPointF lane(double t, int index = 0)
    {
        return { t, PlaybackTimelineCanvas::kRulerHeight + index * canvas().laneHeight() + 12.0 };
    }

    const CameraConfig front = lumoraCamera(QStringLiteral("front"));
    const CameraConfig yard = lumoraCamera(QStringLiteral("yard"));
    // 15:00 UTC on kDay, so the clock's day is kDay and the scripted recordings lie before now.
    ManualClock clock { QDateTime::fromSecsSinceEpoch(kDay + 15 * 3600, Qt::UTC) };
    std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
    std::shared_ptr<test::FakePlaybackBackend> backend;
    std::unique_ptr<PlaybackModel> model;
    std::unique_ptr<PlaybackTimelineView> view;
};

TEST_F(PlaybackTimelineOverModel, ADrag_SeeksTheEngineOnceOnRelease)
{
    ASSERT_EQ(model->dayStart(), kDay);
    ASSERT_EQ(model->selectedCameraIDs(), (QList<QUuid> { front.id, yard.id }));
    // 17 points for each of the two lanes, which have event strips since front has events, plus
    // the 24-point ruler.
    EXPECT_EQ(canvas().height(), 17 * 2 + 24);
    const QStringList before = seeks();
    sendMouse(canvas(), QEvent::MouseButtonPress, lane(100, 1));
    for (int x = 110; x <= 290; x += 10) {
        sendMouse(canvas(), QEvent::MouseMove, lane(x, 1));
        EXPECT_EQ(model->currentSeconds(), x);
    }
    // Moves only set currentSeconds; the engine saw no new seek before the release.
    EXPECT_EQ(seeks(), before);
    sendMouse(canvas(), QEvent::MouseButtonRelease, lane(300, 1));
    // The engine gets absolute epoch seconds, kDay+300, while the model reports 300 within the
    // day.
    EXPECT_EQ(seeks().mid(before.size()), QStringList { QStringLiteral("seek(%1)").arg(kDay + 300) });
    EXPECT_EQ(model->currentSeconds(), 300);

    // A click on the vehicle over the motion plays from 3 s before the vehicle.
    sendMouse(canvas(), QEvent::MouseButtonPress, lane(155));
    // A 2-point move is still a click; it lands on the vehicle, drawn over the motion, and 150 − 3
    // gives 147.
    sendMouse(canvas(), QEvent::MouseButtonRelease, lane(157));
    EXPECT_EQ(seeks().last(), QStringLiteral("seek(%1)").arg(kDay + 147));
    EXPECT_EQ(model->currentSeconds(), 147);
}

TEST_F(PlaybackTimelineOverModel, KindsMenuAndStepButtons_ActOnTheModel)
{
    QMenu &menu = view->kindsMenu();
    test::findEntry(menu, QStringLiteral("Vehicles"))->trigger();
    EXPECT_FALSE(model->shownEventKinds().contains(Kind::vehicle));
    // Six kinds less Vehicles leaves five.
    EXPECT_EQ(model->shownEventKinds().size(), 5);
    // Every kind hidden: the lanes keep their event strips, empty.
    model->setShownEventKinds({});
    EXPECT_EQ(canvas().height(), 17 * 2 + 24);
    EXPECT_TRUE(view->eventControls().isVisibleTo(view.get()));
    EXPECT_FALSE(test::findEntry(menu, QStringLiteral("People"))->isChecked());
    EXPECT_FALSE(view->nextEventButton().isEnabled());
    sendMouse(canvas(), QEvent::MouseButtonPress, lane(155));
    sendMouse(canvas(), QEvent::MouseButtonRelease, lane(155));
    // With every kind hidden nothing is hit, so the click seeks its own point.
    EXPECT_EQ(model->currentSeconds(), 155);

    model->setShownEventKinds({ Kind::person, Kind::motion });
    model->seek(50);
    EXPECT_FALSE(view->previousEventButton().isEnabled());
    ASSERT_TRUE(view->nextEventButton().isEnabled());
    view->nextEventButton().click();
    // From 50 the next shown event is the motion at 100, played from 97; the hidden vehicle at 150
    // is skipped, and the person at 400 then gives 397.
    EXPECT_EQ(model->currentSeconds(), 97);
    view->nextEventButton().click();
    EXPECT_EQ(model->currentSeconds(), 397);
    EXPECT_FALSE(view->nextEventButton().isEnabled());
    EXPECT_TRUE(view->previousEventButton().isEnabled());
    EXPECT_EQ(seeks().last(), QStringLiteral("seek(%1)").arg(kDay + 397));
}

TEST_F(PlaybackTimelineOverModel, Playback_CarriesTheWindowUnlessScrolledAway)
{
    model->seek(590);
    model->playPause();
    engine().play(15);
    EXPECT_EQ(model->currentSeconds(), 605);
    // Playback past the window's right edge at 600 moved it: its start is now 541.
    EXPECT_EQ(canvas().window().visibleStart(), 601 - 60);
    EXPECT_EQ(view->timeLabel().text(), QStringLiteral("00:10:05"));

    // Once panned away, further playback leaves the window where the user put it.
    canvas().pan(3000);
    const double start = canvas().window().visibleStart();
    engine().play(30);
    EXPECT_EQ(model->currentSeconds(), 635);
    EXPECT_EQ(canvas().window().visibleStart(), start);

    // Another day keeps the window.
    model->selectDay(2026, 12, 13);
    EXPECT_EQ(canvas().window().visibleStart(), start);
    EXPECT_EQ(canvas().window().visibleSeconds(), 600);
}

} // namespace
} // namespace daze

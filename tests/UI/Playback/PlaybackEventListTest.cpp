// The event strip over a real playback model with the fake recorder: order, names, centring,
// clicks, which cards ask for pictures (also while its scroll bar is dragged), and the picture
// decoding's limits; and over the Lumora NVR simulator, what becomes of a picture request whose
// card is scrolled away.
#include "UI/Playback/PlaybackEventList.h"
#include "App/Playback/LumoraNVRPlaybackBackend.h"
#include "Protocols/Lumora/PinnedHTTPSTransport.h"
#include "UI/LiveGrid/TileStyle.h"
#include "UI/Playback/LumoraScreenServer.h"
#include "UI/Playback/PlaybackScreenTestSupport.h"
#include "support/RunTask.h"

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QMouseEvent>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

namespace daze {
namespace {

using namespace daze::test;
using Kind = PlaybackEvent::Kind;

QByteArray png(QSize size, QColor colour = Qt::red)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

class EventStrip : public ::testing::Test
{
protected:
    EventStrip()
    {
        cameras = { screenCamera(QStringLiteral("A")), screenCamera(QStringLiteral("B")) };
        recorder.channels = { { cameras[0].id, 0 }, { cameras[1].id, 1 } };
    }

    void open(QList<int> selected, int width = 600)
    {
        model = screenModel(cameras, recorder, clock);
        model->start();
        for (int i : selected)
            model->toggleCamera(cameras[i].id);
        list = std::make_unique<PlaybackEventList>(*model);
        list->resize(width, PlaybackEventList::kStripHeight);
    }
    int centredRow() const
    {
        const int item = PlaybackEventList::kCardWidth + PlaybackEventList::kCardGap;
        return (list->horizontalScrollBar()->value() + list->viewport()->width() / 2) / item;
    }
    QStringList times() const
    {
        QStringList texts;
        for (const auto &item : model->eventList())
            texts.append(PlaybackEventList::timeText(item.event.start, model->deviceTimeZone()));
        return texts;
    }

    QList<CameraConfig> cameras;
    ScreenRecorder recorder;
    ManualClock clock { QDateTime::fromSecsSinceEpoch(kScreenDay + 15 * 3600, Qt::UTC) };
    std::unique_ptr<PlaybackModel> model;
    std::unique_ptr<PlaybackEventList> list;
};

TEST_F(EventStrip, OrdersByStartAndNamesCamerasOnlyWhenSeveralAreSelected)
{
    recorder.events
        = { { cameras[0].id, { screenEvent(Kind::person, 36'005, 1), screenEvent(Kind::motion, 35'940, 2) } },
            { cameras[1].id, { screenEvent(Kind::vehicle, 36'005, 3) } } };
    open({ 0, 1 });
    EXPECT_EQ(times(), QStringLiteral("09:59:00 10:00:05 10:00:05").split(u' '));
    EXPECT_EQ(list->model()->rowCount(), 3);
    EXPECT_EQ(list->cameraName(0), QStringLiteral("A"));
    EXPECT_EQ(list->cameraName(1), QStringLiteral("A"));
    EXPECT_EQ(list->cameraName(2), QStringLiteral("B"));
    EXPECT_EQ(list->model()->index(0, 0).data(Qt::ToolTipRole).toString(),
              TileStyle::plainToolTip(QStringLiteral("Play from just before this")));

    model->toggleCamera(cameras[1].id);
    EXPECT_EQ(list->model()->rowCount(), 2);
    EXPECT_FALSE(list->showsCameraNames());
    EXPECT_EQ(list->cameraName(0), QString());
}

TEST_F(EventStrip, CentresTheEventAtThePlayheadOnShowAndOnCountChangesOnly)
{
    QList<PlaybackEvent> many;
    // Every minute from 09:00, a person; one vehicle at 10:00:02.
    for (int i = 0; i < 120; ++i)
        many.append(screenEvent(Kind::person, 32'400 + i * 60 + 30, i + 10));
    many.append(screenEvent(Kind::vehicle, 36'002, 1));
    recorder.events = { { cameras[0].id, many } };
    open({ 0 });
    model->seek(36'000);
    list->show();
    ASSERT_TRUE(test::waitUntil([&] { return list->viewport()->width() > 0; }));
    const std::optional<int> row = list->currentRow();
    ASSERT_TRUE(row);
    EXPECT_EQ(model->eventList()[*row].event.id, 1); // 10:00:02 ≤ 10:00:03
    EXPECT_EQ(centredRow(), *row);

    // Playback moving on does not scroll.
    const int scrolled = list->horizontalScrollBar()->value();
    model->seek(40'000);
    EXPECT_EQ(list->horizontalScrollBar()->value(), scrolled);
    // Hiding a kind changes the count: it centres again, on the latest person before 11:06:43.
    model->setShownEventKinds({ Kind::person });
    const std::optional<int> after = list->currentRow();
    ASSERT_TRUE(after);
    EXPECT_EQ(model->eventList()[*after].event.start, kScreenDay + 32'400 + 119 * 60 + 30);
    EXPECT_EQ(list->horizontalScrollBar()->value(), list->horizontalScrollBar()->maximum());

    // Before the first event: the first card.
    model->seek(0);
    EXPECT_EQ(list->currentRow(), 0);
}

TEST_F(EventStrip, ClickPlaysFromThreeSecondsBeforeNeverBeforeTheDay)
{
    recorder.events
        = { { cameras[0].id, { screenEvent(Kind::person, 2, 1), screenEvent(Kind::animal, 43'200, 2) } } };
    open({ 0 });
    list->activateRow(1);
    EXPECT_EQ(model->currentSeconds(), 43'197);
    list->activateRow(0);
    EXPECT_EQ(model->currentSeconds(), 0);
}

TEST_F(EventStrip, OnlyCardsInViewWithPicturesAsk)
{
    QList<PlaybackEvent> events;
    for (int i = 0; i < 40; ++i)
        events.append(screenEvent(Kind::person, 36'000 + i * 10, i + 1, i != 1));
    recorder.events = { { cameras[0].id, events } };
    recorder.snapshots.insert(1, png(QSize(640, 360)));
    open({ 0 }, 4 * (PlaybackEventList::kCardWidth + PlaybackEventList::kCardGap));
    model->seek(0);
    QStringList shown;
    QObject::connect(list.get(), &PlaybackEventList::snapshotShown,
                     [&](const QString &key) { shown.append(key); });
    list->show();
    const QString first = model->eventList()[0].key();
    ASSERT_TRUE(test::waitUntil([&] { return shown.contains(first); }));
    // Rows 0…3 (or 0…4 with a partly visible fifth) are in view; row 1 has no picture and asks
    // nothing.
    const QStringList asked = recorder.made.last()->calls().filter(QStringLiteral("snapshot("));
    EXPECT_GE(asked.size(), 3);
    EXPECT_LE(asked.size(), 4);
    EXPECT_FALSE(asked.contains(QStringLiteral("snapshot(A, 2)")));
    EXPECT_EQ(list->snapshotImage(0).size(), QSize(128, 72));
    EXPECT_TRUE(list->snapshotImage(1).isNull());

    // Scrolled away, the cards drop their pictures and requests.
    list->horizontalScrollBar()->setValue(list->horizontalScrollBar()->maximum());
    ASSERT_TRUE(test::waitUntil([&] { return !list->wantedSnapshots().contains(first); }));
    EXPECT_TRUE(list->snapshotImage(0).isNull());
}

TEST_F(EventStrip, DraggingTheScrollBarAcrossABusyDayAsksOnlyWhereItIsLetGo)
{
    QList<PlaybackEvent> events;
    for (int i = 0; i < 200; ++i)
        events.append(screenEvent(Kind::person, 36'000 + i * 10, i + 1, true));
    recorder.events = { { cameras[0].id, events } };
    for (int i = 1; i <= 200; ++i)
        recorder.snapshots.insert(i, png(QSize(64, 36)));
    open({ 0 }, 4 * (PlaybackEventList::kCardWidth + PlaybackEventList::kCardGap));
    model->seek(0);
    QStringList shown;
    QObject::connect(list.get(), &PlaybackEventList::snapshotShown,
                     [&](const QString &key) { shown.append(key); });
    list->show();
    ASSERT_TRUE(test::waitUntil([&] { return shown.contains(model->eventList()[0].key()); }));
    const auto asked
        = [&] { return recorder.made.last()->calls().filter(QStringLiteral("snapshot(")).size(); };
    const qsizetype before = asked();

    // The handle, pressed and pulled to the far end in small steps, each handled as it comes.
    QScrollBar *bar = list->horizontalScrollBar();
    QStyleOptionSlider option;
    option.initFrom(bar);
    option.orientation = bar->orientation();
    option.minimum = bar->minimum();
    option.maximum = bar->maximum();
    option.sliderPosition = bar->sliderPosition();
    option.sliderValue = bar->value();
    option.singleStep = bar->singleStep();
    option.pageStep = bar->pageStep();
    const QRect handle
        = bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar);
    QPoint at = handle.center();
    QTest::mousePress(bar, Qt::LeftButton, Qt::NoModifier, at);
    ASSERT_TRUE(bar->isSliderDown());
    const int steps = 60;
    const int distance = bar->width() - at.x();
    for (int step = 1; step <= steps; ++step) {
        at.setX(handle.center().x() + distance * step / steps);
        QMouseEvent move(QEvent::MouseMove, at, bar->mapToGlobal(at), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(bar, &move);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_EQ(asked(), before) << "cards passed over asked for their pictures";
    QTest::mouseRelease(bar, Qt::LeftButton, Qt::NoModifier, at);

    // Let go at the end: the cards in view there ask, and only they.
    const QString last = model->eventList().last().key();
    ASSERT_TRUE(test::waitUntil([&] { return shown.contains(last); }));
    EXPECT_GE(asked() - before, 4);
    EXPECT_LE(asked() - before, 5);
}

// The strip over the Lumora NVR simulator's day (an event every 15 minutes, every other one with
// a picture) through the Lumora NVR backend; the simulator holds its picture answers while the
// test says so, and tells which of them the client walked away from. The backend's requests run
// out of time on a virtual clock that never moves: only a cancel ends a held answer.
class EventStripOverTheServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start()) << server.errorOutput().toStdString();
        const CameraConfig camera = server.camera(QStringLiteral("cam1"), QStringLiteral("Front door"));
        auto store = std::make_shared<MemoryCredentialStore>();
        ASSERT_TRUE(store->setPassword(QStringLiteral("device-token"), camera.id));
        PlaybackModel::Services services;
        services.makeBackend = [this](const PlaybackModel::Group &group, const QString &token) {
            LumoraNVRPlaybackBackend::Dependencies dependencies;
            dependencies.transport
                = std::make_shared<PinnedHTTPSTransport>(server.fingerprint(), requestClock);
            return std::make_shared<LumoraNVRPlaybackBackend>(group.cameras, token, dependencies);
        };
        model = std::make_unique<PlaybackModel>(QList<CameraConfig> { camera }, store, services);
        model->start();
        ASSERT_TRUE(test::waitUntil([&] { return model->isActive() && model->dayStart(); }, 30s));
        model->toggleCamera(camera.id);
        ASSERT_TRUE(test::waitUntil([&] { return model->eventList().size() == 96; }, 30s))
            << (model->loadError() ? model->loadError()->description().toStdString() : "");
        list = std::make_unique<PlaybackEventList>(*model);
        list->resize(4 * (PlaybackEventList::kCardWidth + PlaybackEventList::kCardGap),
                     PlaybackEventList::kStripHeight);
        QObject::connect(list.get(), &PlaybackEventList::snapshotShown,
                         [this](const QString &key) { shown.append(key); });
    }
    void TearDown() override
    {
        list.reset();
        if (model)
            model->teardownCurrent();
    }

    // The requests for the picture of a row's event, and whether the client walked away from
    // one, as the simulator saw them.
    QStringList requests(int row) const
    {
        return server.lines(QStringLiteral("REQUEST GET /api/v1/cameras/cam1/events/%1/snapshot ")
                                .arg(model->eventList()[row].event.id));
    }
    bool abandoned(int row) const
    {
        return !server
                    .lines(QStringLiteral("SNAPSHOT ABANDONED camera=cam1 event=%1 ")
                               .arg(model->eventList()[row].event.id))
                    .isEmpty();
    }
    bool showsPicture(int row) const { return shown.contains(model->eventList()[row].key()); }
    QList<int> picturedRowsInView() const
    {
        QList<int> rows;
        const int item = PlaybackEventList::kCardWidth + PlaybackEventList::kCardGap;
        const int offset = list->horizontalScrollBar()->value();
        const int last
            = std::min(int(model->eventList().size()) - 1, (offset + list->viewport()->width()) / item);
        for (int row = offset / item; row <= last; ++row) {
            if (model->eventList()[row].event.hasSnapshot)
                rows.append(row);
        }
        return rows;
    }
    // Real sideways wheel events on the strip, handled one by one, until its scroll bar stands
    // at `value`.
    void wheelTo(int value)
    {
        QScrollBar *bar = list->horizontalScrollBar();
        int notch = value > bar->value() ? -120 : 120;
        for (int i = 0; i < 2000 && bar->value() != value; ++i) {
            const int distance = std::abs(value - bar->value());
            const QPointF inside(list->viewport()->width() / 2.0, list->viewport()->height() / 2.0);
            QWheelEvent wheel(inside, list->viewport()->mapToGlobal(inside), QPoint(), QPoint(notch, 0),
                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(list->viewport(), &wheel);
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            if (std::abs(value - bar->value()) > distance)
                notch = -notch; // this style scrolls the other way
        }
        ASSERT_EQ(bar->value(), value);
    }

    test::LumoraScreenServer server;
    test::VirtualClock requestClock;
    std::unique_ptr<PlaybackModel> model;
    std::unique_ptr<PlaybackEventList> list;
    QStringList shown;
};

TEST_F(EventStripOverTheServer, ACardScrolledAwayCancelsItsPictureAndNothingOfItIsKept)
{
    ASSERT_TRUE(server.control(R"({"hold_snapshots": true})"));
    model->seek(0);
    list->show();
    ASSERT_TRUE(test::waitUntil([&] { return list->viewport()->width() > 0; }));
    const QList<int> first = picturedRowsInView();
    ASSERT_FALSE(first.isEmpty());
    for (const int row : first)
        ASSERT_TRUE(test::waitUntil([&] { return requests(row).size() == 1; }, 30s)) << row;

    // Wheeled to the day's end, the first cards are gone, and so are their requests.
    wheelTo(list->horizontalScrollBar()->maximum());
    for (const int row : first)
        EXPECT_TRUE(test::waitUntil([&] { return abandoned(row); }, 30s)) << row;

    // Let go, the cards at the end get their pictures. Those of the first cards were never kept:
    // coming back asks the recorder again.
    ASSERT_TRUE(server.control(R"({"hold_snapshots": false})"));
    const QList<int> end = picturedRowsInView();
    ASSERT_FALSE(end.isEmpty());
    EXPECT_TRUE(test::waitUntil([&] { return showsPicture(end.last()); }, 30s));
    wheelTo(0);
    for (const int row : first)
        EXPECT_TRUE(test::waitUntil([&] { return requests(row).size() == 2; }, 30s)) << row;
    EXPECT_TRUE(test::waitUntil([&] { return showsPicture(first.first()); }, 30s));
}

TEST(EventSnapshotDecoding, RefusesWhatIsNotASmallWholePicture)
{
    EXPECT_EQ(PlaybackEventList::decodeSnapshot(png(QSize(1280, 720)), QSize(128, 72)).size(),
              QSize(128, 72));
    EXPECT_EQ(PlaybackEventList::decodeSnapshot(png(QSize(64, 36)), QSize(128, 72)).size(), QSize(64, 36));
    const QByteArray whole = png(QSize(200, 100));
    for (const QByteArray &bad : { QByteArray(), QByteArray("not a picture"), whole.left(whole.size() / 2),
                                   QByteArray(PlaybackEventList::kMaxSnapshotBytes + 1, '\0') })
        EXPECT_TRUE(PlaybackEventList::decodeSnapshot(bad, QSize(128, 72)).isNull());
    // A header claiming a huge picture is refused before anything is allocated.
    QByteArray huge = png(QSize(16, 16));
    // IHDR width and height: bytes 16…23.
    const quint32 side = 60'000;
    for (int i = 0; i < 4; ++i) {
        huge[16 + i] = char((side >> (24 - 8 * i)) & 0xff);
        huge[20 + i] = char((side >> (24 - 8 * i)) & 0xff);
    }
    EXPECT_TRUE(PlaybackEventList::decodeSnapshot(huge, QSize(128, 72)).isNull());
}

TEST_F(EventStrip, TenThousandEventsLoadAndCentre)
{
    QList<PlaybackEvent> many;
    for (int i = 0; i < 10'000; ++i)
        many.append(screenEvent(Kind(i % 6), 8 * i, i + 1));
    recorder.events = { { cameras[0].id, many } };
    open({ 0 });
    model->seek(40'000);
    list->show();
    ASSERT_TRUE(test::waitUntil([&] { return list->viewport()->width() > 0; }));
    EXPECT_EQ(list->model()->rowCount(), 10'000);
    EXPECT_EQ(centredRow(), *list->currentRow());
    EXPECT_EQ(model->eventList()[*list->currentRow()].event.start, kScreenDay + 40'000);
}

} // namespace
} // namespace daze

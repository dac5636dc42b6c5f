// The event strip over a real playback model with the fake recorder: order, names, centring,
// clicks, which cards ask for pictures, and the picture decoding's limits.
#include "UI/Playback/PlaybackEventList.h"
#include "UI/LiveGrid/TileStyle.h"
#include "UI/Playback/PlaybackScreenTestSupport.h"
#include "support/RunTask.h"

#include <QBuffer>
#include <QImage>
#include <QScrollBar>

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
    const QString first = model->eventList()[0].key;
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

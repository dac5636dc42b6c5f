// The recordings screen: the tile arithmetic's tables, and the screen over a real playback model
// with the fake recorder (states, toggles, focus, the event list's switch, open requests).
#include "UI/Playback/PlaybackView.h"
#include "App/DetectionMonitor.h"
#include "UI/Playback/PlaybackEventList.h"
#include "UI/Playback/PlaybackScreenTestSupport.h"
#include "UI/Playback/PlaybackTile.h"
#include "UI/Playback/PlaybackTileLayout.h"
#include "UI/Playback/PlaybackTimelineView.h"
#include "UI/Playback/RecordingDatePicker.h"
#include "UI/Widgets/ActivitySpinner.h"
#include "UI/Widgets/CapsuleLabel.h"
#include "support/RunTask.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QToolButton>

#include <gtest/gtest.h>

namespace daze {
namespace {

using namespace daze::test;
using Kind = PlaybackEvent::Kind;

// Tests the recordings screen at two levels. The first level covers PlaybackTileLayout's column
// choice and cell rectangles as tables. The second is a fixture that builds a PlaybackView over
// screenModel with a ScreenRecorder and a ManualClock, then drives it through its own widgets.
// Each screen test clicks toggles or buttons and reads back both the widgets and either the model
// or the last engine of the last recorder object made. A change must therefore agree in both
// places. The fixture's cameras, channel map, events and failure flag are read when makeScreen
// builds the model, so a test changes them before showing the screen.
struct ColumnsRow
{
    int n;
    double w;
    double h;
    int columns;
};

// Parameterised over ColumnsRow so each table row runs as its own case, and a failure prints its
// tile count and area.
class PlaybackTileColumns : public ::testing::TestWithParam<ColumnsRow>
{
};

TEST_P(PlaybackTileColumns, PicksTheWiderPicture)
{
    const ColumnsRow row = GetParam();
    EXPECT_EQ(PlaybackTileLayout::columns(row.n, QSizeF(row.w, row.h)), row.columns)
        << row.n << " in " << row.w << "x" << row.h;
}

// Each row reads: n tiles in w × h should get `columns` columns. The last rows cover zero area, a
// single tile and a negative width, and every one of them expects one column.
INSTANTIATE_TEST_SUITE_P(Table, PlaybackTileColumns,
                         ::testing::Values(ColumnsRow { 2, 1000, 400, 2 }, ColumnsRow { 2, 600, 800, 1 },
                                           ColumnsRow { 3, 1200, 600, 2 }, ColumnsRow { 3, 2000, 400, 3 },
                                           ColumnsRow { 4, 1600, 900, 2 }, ColumnsRow { 4, 3200, 400, 4 },
                                           ColumnsRow { 2, 1000, 562.5, 1 }, // a tie keeps one column
                                           ColumnsRow { 3, 0, 0, 1 }, ColumnsRow { 1, 1000, 400, 1 },
                                           ColumnsRow { 4, -5, 300, 1 }));

TEST(PlaybackTileLayout, CellsAreGappedInReadingOrderAndNeverNegative)
{
    // Three in 1200 × 600: two columns, the third alone at the left of the second row.
    const QList<QRectF> three = PlaybackTileLayout::cells(3, QSizeF(1200, 600));
    // The numbers imply a 4-point gap. Two columns of 1200 are (1200 − 4) / 2 = 598 wide, with the
    // second starting at 598 + 4 = 602. Two rows of 600 are 298 high, with the second at 302.
    ASSERT_EQ(three.size(), 3);
    EXPECT_EQ(three[0], QRectF(0, 0, 598, 298));
    EXPECT_EQ(three[1], QRectF(602, 0, 598, 298));
    EXPECT_EQ(three[2], QRectF(0, 302, 598, 298));
    // Areas too small for the gaps give empty cells, not negative ones.
    for (const QSizeF area : { QSizeF(0, 0), QSizeF(1, 1) }) {
        // Four cells in 0 × 0 or 1 × 1 would go below zero once the gaps are subtracted, so every
        // cell's width and height is checked.
        for (const QRectF &cell : PlaybackTileLayout::cells(4, area)) {
            EXPECT_GE(cell.width(), 0);
            EXPECT_GE(cell.height(), 0);
        }
    }
}

// Sends a synchronous left-button double-click to the widget's centre. sendEvent delivers it
// before returning, so the caller can check the result on the next line without running the event
// loop.
void doubleClick(QWidget &widget)
{
    const QPointF at(widget.width() / 2.0, widget.height() / 2.0);
    QMouseEvent press(QEvent::MouseButtonDblClick, at, widget.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(&widget, &press);
}

// Five cameras of one recorder; the fourth has no channel (so no source), the first two have
// events.
class PlaybackScreen : public ::testing::Test
{
protected:
    PlaybackScreen()
    {
        for (const char *name : { "front", "yard", "garage", "porch", "shed & barn <b>" })
            cameras.append(screenCamera(QString::fromUtf8(name)));
        // Porch (index 3) is left out of the channel map, and the others use their index as the
        // channel number, so the shed is channel 4.
        for (int i : { 0, 1, 2, 4 })
            recorder.channels.insert(cameras[i].id, i);
        // Only front and yard get events: one person event and one motion event, at 36,000 and
        // 37,000.
        recorder.events.insert(cameras[0].id, { screenEvent(Kind::person, 36'000, 1) });
        recorder.events.insert(cameras[1].id, { screenEvent(Kind::motion, 37'000, 2) });
    }

    // Builds the view without showing it, so a test can watch what happens only at show. The 1200
    // × 800 size is the area the tile geometry checks are measured in.
    void makeScreen(DetectionMonitor *monitor = nullptr)
    {
        view
            = std::make_unique<PlaybackView>(screenModel(cameras, recorder, clock), monitor, defaults, clock);
        view->resize(1200, 800);
    }
    void showScreen(DetectionMonitor *monitor = nullptr)
    {
        makeScreen(monitor);
        view->show();
    }
    PlaybackModel &model() { return view->model(); }
    QUuid id(int i) const { return cameras[i].id; }

    QList<CameraConfig> cameras;
    ScreenRecorder recorder;
    // The clock reads kScreenDay plus fifteen hours, in UTC.
    ManualClock clock { QDateTime::fromSecsSinceEpoch(kScreenDay + 15 * 3600, Qt::UTC) };
    // Held by shared pointer so the stored event-list preference outlives view.reset() and reaches
    // the next screen.
    std::shared_ptr<MemoryKeyValueStore> defaults = std::make_shared<MemoryKeyValueStore>();
    std::unique_ptr<PlaybackView> view;
};

TEST_F(PlaybackScreen, NothingSelected_ShowsTheHintAndNoPlayOrEventsToggle)
{
    showScreen();
    // The model is active right after show; with no camera picked, the hint takes the place of
    // tiles.
    ASSERT_TRUE(model().isActive());
    EXPECT_TRUE(view->errorView()->isHidden());
    EXPECT_TRUE(view->hintLabel()->isVisible());
    EXPECT_EQ(view->hintLabel()->text(), QStringLiteral("Pick up to 4 cameras below"));
    EXPECT_FALSE(view->playButton()->isEnabled());
    EXPECT_EQ(view->playButton()->text(), QStringLiteral("Play"));
    EXPECT_TRUE(view->eventsToggle()->isHidden());
    EXPECT_TRUE(view->eventList()->isHidden());
    EXPECT_TRUE(view->visibleTiles().isEmpty());
    // One recorder: no recorder picker, only the date button.
    EXPECT_TRUE(view->recorderPicker()->isHidden());
    QStringList speeds;
    for (int i = 0; i < view->speedPicker()->count(); ++i)
        speeds.append(view->speedPicker()->itemText(i));
    // The order of this list fixes the index used by speedPicker()->activated in the transport
    // test.
    EXPECT_EQ(speeds, QStringLiteral("1x 2x 4x 8x 16x 32x").split(u' '));
    // The ampersand of a name is shown, not taken as a shortcut mark.
    EXPECT_EQ(view->cameraToggle(id(4))->text(), QStringLiteral("shed && barn <b>"));
}

TEST_F(PlaybackScreen, TogglesStopAtFourAndTheCellOfACameraWithoutSourceStaysEmpty)
{
    showScreen();
    for (int i : { 0, 3, 1, 2 })
        view->cameraToggle(id(i))->click();
    // The clicks go front, porch, yard, garage, and the selection keeps that click order. That
    // order is also the order of the grid cells.
    ASSERT_EQ(model().selectedCameraIDs(), (QList<QUuid> { id(0), id(3), id(1), id(2) }));
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(view->cameraToggle(id(i))->isChecked()) << i;
        EXPECT_TRUE(view->cameraToggle(id(i))->isEnabled()) << i;
    }
    // With four cameras chosen, the fifth toggle is disabled rather than ignored on click.
    EXPECT_FALSE(view->cameraToggle(id(4))->isChecked());
    EXPECT_FALSE(view->cameraToggle(id(4))->isEnabled());

    // 2 × 2 in the area inside the margin; porch (second) has no source: its cell stays empty
    // and yard and garage keep the third and fourth places.
    const QList<PlaybackTile *> tiles = view->visibleTiles();
    // Porch has no channel, so only three of the four selected cameras get a tile, and tile()
    // returns null for porch.
    ASSERT_EQ(tiles.size(), 3);
    EXPECT_EQ(view->tile(id(3)), nullptr);
    // Tiles sit inside a 16-point margin on every side. That is why 32 is taken off the area and
    // 16 is added to each cell's position.
    const QSizeF area = QSizeF(view->tileArea()->size()) - QSizeF(32, 32);
    const QList<QRectF> cells = PlaybackTileLayout::cells(4, area);
    EXPECT_EQ(view->tile(id(0))->geometry(), cells[0].translated(16, 16).toRect());
    EXPECT_EQ(view->tile(id(1))->geometry(), cells[2].translated(16, 16).toRect());
    EXPECT_EQ(view->tile(id(2))->geometry(), cells[3].translated(16, 16).toRect());
    EXPECT_EQ(view->tile(id(0))->nameCapsule()->text(), QStringLiteral("front"));
    EXPECT_TRUE(view->playButton()->isEnabled());

    // An "on" toggle still switches off, and the fifth camera becomes possible.
    view->cameraToggle(id(3))->click();
    EXPECT_EQ(model().selectedCameraIDs().size(), 3);
    EXPECT_TRUE(view->cameraToggle(id(4))->isEnabled());
}

TEST_F(PlaybackScreen, TransportCallsTheModel)
{
    showScreen();
    view->cameraToggle(id(0))->click();
    // The starting state is read rather than assumed, so the test holds whichever way the model
    // starts.
    const bool before = model().isPlaying();
    view->playButton()->click();
    EXPECT_EQ(model().isPlaying(), !before);
    EXPECT_EQ(view->playButton()->text(), before ? QStringLiteral("Play") : QStringLiteral("Pause"));
    view->playButton()->click();
    EXPECT_EQ(model().isPlaying(), before);
    EXPECT_EQ(view->playButton()->text(), before ? QStringLiteral("Pause") : QStringLiteral("Play"));
    // Index 4 of "1x … 32x" is 16x. The rate has to reach both the model and the last engine of
    // the last recorder object made.
    view->speedPicker()->activated(4);
    EXPECT_EQ(model().playbackRateMultiplier(), 16);
    EXPECT_EQ(recorder.made.last()->engines().last()->rate(), 16);
}

TEST_F(PlaybackScreen, DoubleClickFocusesOneTileAndHidesTheControls)
{
    showScreen();
    view->cameraToggle(id(0))->click();
    view->cameraToggle(id(1))->click();
    QList<bool> toolbarShown;
    // Every emission is logged, so the last entry shows the most recent toolbar state.
    QObject::connect(view.get(), &PlaybackView::toolbarItemShownChanged,
                     [&](bool shown) { toolbarShown.append(shown); });
    std::optional<QUuid> told;
    QObject::connect(view.get(), &PlaybackView::focusedCameraIDChanged,
                     [&](auto cameraID) { told = cameraID; });

    doubleClick(*view->tile(id(1)));
    EXPECT_EQ(told, id(1));
    EXPECT_EQ(view->visibleTiles(), QList<PlaybackTile *> { view->tile(id(1)) });
    EXPECT_EQ(view->tile(id(1))->geometry(), view->tileArea()->rect()); // no margin
    EXPECT_TRUE(view->transportBar()->isHidden());
    EXPECT_TRUE(view->timeline()->parentWidget()->isHidden());
    EXPECT_TRUE(view->eventList()->isHidden());
    EXPECT_EQ(toolbarShown.last(), false);
    // The model is not told: both still play.
    EXPECT_EQ(recorder.made.last()->engines().last()->activeChannels(), (QSet<int> { 0, 1 }));

    // A second double-click on the focused tile clears focus, reported as nullopt, and brings back
    // both tiles and the toolbar.
    doubleClick(*view->tile(id(1)));
    EXPECT_EQ(told, std::nullopt);
    EXPECT_EQ(view->visibleTiles().size(), 2);
    EXPECT_TRUE(view->transportBar()->isVisible());
    EXPECT_EQ(toolbarShown.last(), true);

    // A focus left on a camera since deselected counts as none.
    view->setFocusedCameraID(id(1));
    // Focus is set directly on yard, then yard is deselected. The controls stay visible and
    // front's tile is shown alone, in grid form.
    view->cameraToggle(id(1))->click();
    EXPECT_EQ(view->focused(), std::nullopt);
    EXPECT_TRUE(view->transportBar()->isVisible());
    EXPECT_EQ(view->visibleTiles(), QList<PlaybackTile *> { view->tile(id(0)) });
}

TEST_F(PlaybackScreen, EventListFollowsThePreferenceAndTheEvents)
{
    showScreen();
    view->cameraToggle(id(2))->click(); // garage: no events
    EXPECT_TRUE(view->eventsToggle()->isHidden());
    EXPECT_TRUE(view->eventList()->isHidden());
    view->cameraToggle(id(1))->click();
    EXPECT_TRUE(view->eventsToggle()->isVisible());
    EXPECT_TRUE(view->eventsToggle()->isChecked());
    EXPECT_TRUE(view->eventList()->isVisible());
    // Every kind counts for the switch, whatever the lists show.
    model().setShownEventKinds({ Kind::person });
    EXPECT_TRUE(view->eventsToggle()->isVisible());

    // Switching the list off is written to defaults at once, as the text false, under
    // playbackShowsEventList.
    view->eventsToggle()->click();
    EXPECT_FALSE(view->showsEventList());
    EXPECT_TRUE(view->eventList()->isHidden());
    EXPECT_EQ(defaults->data(QStringLiteral("playbackShowsEventList")), QByteArray("false"));

    // The next screen starts with the stored choice.
    view.reset();
    showScreen();
    EXPECT_FALSE(view->showsEventList());
}

TEST_F(PlaybackScreen, ErrorViewOffersRetryAndKeepsTheToolbar)
{
    // The failure is set before the screen is shown, since the first load happens on show.
    recorder.fails = true;
    showScreen();
    ASSERT_TRUE(model().loadError());
    EXPECT_TRUE(view->errorView()->isVisible());
    EXPECT_FALSE(view->tileArea()->isVisible());
    EXPECT_EQ(view->errorLabel()->text(), model().loadError()->description());
    EXPECT_EQ(view->retryButton()->text(), QStringLiteral("Try Again"));
    EXPECT_TRUE(view->datePicker()->isEnabled());

    recorder.fails = false;
    view->retryButton()->click();
    // Retry makes a second recorder object rather than reusing the failed one.
    EXPECT_EQ(recorder.made.size(), 2);
    EXPECT_FALSE(model().loadError());
    EXPECT_TRUE(view->errorView()->isHidden());
    EXPECT_TRUE(view->tileArea()->isVisible());

    // teardown reaches the last recorder object made, which is the one created by the retry.
    view->teardown();
    EXPECT_TRUE(recorder.made.last()->isTornDown());
}

TEST_F(PlaybackScreen, OpenRequestsAreTakenOnceAtShowAndWhileShown)
{
    DetectionMonitor monitor(std::make_shared<MemoryKeyValueStore>(), clock);
    // Pending before the screen shows (the click that brought it up).
    monitor.setOpenRequest(
        DetectionMonitor::OpenRequest { id(1), QDateTime::fromSecsSinceEpoch(kScreenDay + 37'000, Qt::UTC) });
    makeScreen(&monitor);
    EXPECT_TRUE(monitor.openRequest()); // nothing happens before it is shown
    view->show();
    EXPECT_FALSE(monitor.openRequest());
    EXPECT_EQ(model().selectedCameraIDs(), QList<QUuid> { id(1) });
    // The playhead lands three seconds before the request: the request is at kScreenDay + 37,000,
    // and currentSeconds reads 36,997.
    EXPECT_EQ(model().currentSeconds(), 37'000 - 3);

    // While shown: another one, of another camera.
    int changes = 0;
    QObject::connect(&monitor, &DetectionMonitor::openRequestChanged, [&] { ++changes; });
    monitor.setOpenRequest(
        DetectionMonitor::OpenRequest { id(0), QDateTime::fromSecsSinceEpoch(kScreenDay + 36'000, Qt::UTC) });
    EXPECT_FALSE(monitor.openRequest());
    EXPECT_EQ(changes, 2); // set, then taken
    // Checked with contains, so the earlier selection of yard may remain alongside front.
    EXPECT_TRUE(model().selectedCameraIDs().contains(id(0)));
    EXPECT_EQ(model().currentSeconds(), 36'000 - 3);
}

TEST_F(PlaybackScreen, SixteenCamerasWrapTheirTogglesAndTheCardsKeepTheirHeightOverTheScrollBar)
{
    // A 16-channel recorder whose first two cameras have a day full of events.
    cameras.clear();
    recorder.channels.clear();
    recorder.events.clear();
    for (int i = 0; i < 16; ++i) {
        cameras.append(screenCamera(QStringLiteral("NVR ch %1").arg(i)));
        recorder.channels.insert(cameras[i].id, i);
    }
    for (int c : { 0, 1 }) {
        QList<PlaybackEvent> events;
        for (int k = 0; k < 20; ++k)
            events.append(screenEvent(Kind::person, 36'000 + 600 * k + c, 100 * c + k));
        // Consecutive events are 600 s apart, and the second camera's events are one second later
        // than the first camera's. Their last arguments are 0 … 19 and 100 … 119.
        recorder.events.insert(cameras[c].id, events);
    }
    showScreen();
    // Narrowed after showing, so the sixteen toggles have to wrap to fit 800 points.
    view->resize(800, 600);
    view->cameraToggle(id(0))->click();
    view->cameraToggle(id(1))->click();
    // Flushes pending layout requests so the toggle and list geometry below is final without
    // running the event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);

    EXPECT_EQ(view->width(), 800) << "the toggles hold the screen wider than asked";
    QList<QRect> places;
    for (int i = 0; i < 16; ++i) {
        QToolButton *toggle = view->cameraToggle(id(i));
        const QRect place(toggle->mapTo(view.get(), QPoint(0, 0)), toggle->size());
        EXPECT_TRUE(toggle->isVisible() && view->rect().contains(place)) << i;
        // Each toggle is compared with every earlier one, so any overlap caused by wrapping fails
        // with that toggle's index.
        for (const QRect &other : std::as_const(places))
            EXPECT_FALSE(place.intersects(other)) << i;
        places.append(place);
    }

    // Two cameras: the cards name them on their third line, which the scroll bar must not cut.
    PlaybackEventList *list = view->eventList();
    ASSERT_TRUE(list->isVisible());
    ASSERT_TRUE(list->showsCameraNames());
    ASSERT_TRUE(list->horizontalScrollBar()->isVisible());
    // While the horizontal scroll bar shows, the viewport must still be at least a strip high.
    // Otherwise the third line of each card, which holds the camera name, is cut.
    EXPECT_GE(list->viewport()->height(), PlaybackEventList::kStripHeight);
}

TEST_F(PlaybackScreen, HostileNamesAreShownAsText)
{
    showScreen();
    view->cameraToggle(id(4))->click();
    PlaybackTile *tile = view->tile(id(4));
    ASSERT_NE(tile, nullptr);
    // The capsule shows the name exactly as written, without the && escape the toggle needs and
    // without treating <b> as markup.
    EXPECT_EQ(tile->nameCapsule()->shownText(), QStringLiteral("shed & barn <b>"));
    // After failChannels on the last engine, the tile shows the message as plain text and hides
    // its spinner.
    recorder.made.last()->engines().last()->failChannels(QStringLiteral("<img src=x> gone"));
    EXPECT_TRUE(tile->errorLabel()->isVisible());
    EXPECT_EQ(tile->errorLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(tile->errorLabel()->text(), QStringLiteral("<img src=x> gone"));
    EXPECT_FALSE(tile->spinner()->isVisible());
}

} // namespace
} // namespace daze

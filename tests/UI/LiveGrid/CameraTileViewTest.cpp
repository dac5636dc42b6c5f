/*
 * Tests the live-grid camera tile and its overlay pieces against a test model. An empty tile
 * offers to add a new camera or to place an unplaced one. An occupied tile's name, status, listen
 * and talk controls follow its fake video source, and the tests also cover focus by double-click,
 * the drop-target border and the centring of the empty tile's symbol and caption. The fixtures
 * arrange cameras and slot assignments in the model before `make` builds the tile, and the tile
 * keeps following later model changes. Parametrised suites check the static talk-button look and
 * the status badge case by case.
 */
#include "UI/LiveGrid/CameraTileView.h"
#include "UI/LiveGrid/DetectionBadge.h"
#include "UI/LiveGrid/EmptyTileButton.h"
#include "UI/LiveGrid/StatusBadge.h"
#include "UI/LiveGrid/TileStyle.h"
#include "UI/UITestModel.h"
#include "UI/Widgets/CapsuleButton.h"
#include "UI/Widgets/CapsuleLabel.h"
#include "support/TestSupport.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QTextDocument>
#include <QToolButton>

using namespace daze;
using namespace daze::test;

namespace {

// The model is a member built with the fixture, the tile only on `make`, so a test can add cameras
// and assign slots before the tile exists.
struct TileFixture
{
    UITestModel m;
    std::unique_ptr<CameraTileView> tile;

    // `make` replaces any earlier tile through the `unique_ptr`, so a test can rebuild the same
    // slot with other arguments. The 400×300 size is what the geometry and pixel checks below
    // count from. Showing the tile lets `grab` render real pixels.
    void make(int slot = 0, bool focused = false)
    {
        tile = std::make_unique<CameraTileView>(LiveGridParts::of(*m.model), slot, focused);
        tile->resize(400, 300);
        tile->show();
    }
};

// With no cameras in the model none is left to place, so the button asks the camera list for a new
// camera and no assign menu opens.
TEST(CameraTileView, EmptyTileWithEveryCameraPlacedAsksForANewCamera)
{
    TileFixture f;
    f.make();
    ASSERT_FALSE(f.tile->isOccupied());
    ASSERT_NE(f.tile->addButton(), nullptr);
    EXPECT_EQ(f.tile->addButton()->text(), QStringLiteral("Add Camera"));
    f.tile->addButton()->click();
    EXPECT_TRUE(f.m.model->cameraList().addCameraRequested());
    EXPECT_FALSE(f.tile->isShowingAssignMenu());
}

// There are three cameras, "Placed" is in slot 1 and the tile is for slot 2. Only the two unplaced
// cameras should be offered, in the order they were added.
TEST(CameraTileView, EmptyTileOffersTheUnplacedCamerasInListOrderAndPlacesTheChosenOne)
{
    TileFixture f;
    const QUuid placed = f.m.addCamera(QStringLiteral("Placed"));
    const QUuid garden = f.m.addCamera(QStringLiteral("Garden & <b>shed</b>"));
    f.m.addCamera(QStringLiteral("Drive"));
    f.m.model->layouts().assign(placed, 1);
    f.make(2);

    f.tile->addButton()->click();
    ASSERT_TRUE(f.tile->isShowingAssignMenu());
    const QList<QAction *> actions = f.tile->assignMenu()->actions();
    ASSERT_EQ(actions.size(), 2);
    // Shown as it stands: '&' doubled so it is not an accelerator, no markup read.
    EXPECT_EQ(actions[0]->text(), QStringLiteral("Garden && <b>shed</b>"));
    EXPECT_EQ(actions[1]->text(), QStringLiteral("Drive"));
    EXPECT_GE(f.tile->assignMenu()->minimumWidth(), 180);

    // Triggering the first action assigns "Garden" to slot 2. Choosing a camera is not a request
    // for a new one, so `addCameraRequested` stays false.
    actions[0]->trigger();
    f.tile->assignMenu()->close();
    EXPECT_EQ(f.m.model->layouts().slotAssignments().value(2), garden);
    EXPECT_FALSE(f.tile->isShowingAssignMenu());
    EXPECT_FALSE(f.m.model->cameraList().addCameraRequested());
}

// A tile is occupied only while its slot's camera has a live source. Suspending live view and,
// later, removing the camera both bring back the empty tile with its add button.
TEST(CameraTileView, SlotWhoseCameraHasNoSourceOrIsGoneShowsTheEmptyTile)
{
    TileFixture f;
    const QUuid camera = f.m.addCamera(QStringLiteral("Porch"));
    f.m.model->layouts().assign(camera, 0);
    f.make(0);
    ASSERT_TRUE(f.tile->isOccupied());
    // Live view suspended: the camera stays in its slot, its source is released.
    f.m.model->live().setLiveSuspended(true);
    // This confirms the precondition first: the model itself has released the slot's source, so
    // the tile's answer is about following that.
    ASSERT_EQ(f.m.model->live().sourceForSlot(0), nullptr);
    EXPECT_FALSE(f.tile->isOccupied());
    EXPECT_EQ(f.tile->source(), nullptr);
    f.m.model->live().setLiveSuspended(false);
    EXPECT_TRUE(f.tile->isOccupied());
    f.m.model->cameraList().removeCamera(camera);
    EXPECT_FALSE(f.tile->isOccupied());
    EXPECT_NE(f.tile->addButton(), nullptr);
}

// A camera in a slot of the current layout, with its (fake) live source.
struct OccupiedFixture : TileFixture
{
    // These are filled in by the constructor. `source` is whatever the fake source factory made
    // for the camera once it was assigned, and may be null; tests assert on it before use.
    QUuid camera;
    FakeVideoSource *source = nullptr;

    // Only the model is arranged here. The tile is still built by `make`, which the caller must
    // pass the same slot.
    explicit OccupiedFixture(int slot = 0, const QString &name = QStringLiteral("Porch"))
    {
        camera = m.addCamera(name);
        m.model->layouts().assign(camera, slot);
        source = m.sources->made.value(camera);
    }

    // Sends a left double-click at (200, 150), the centre of the 400×300 tile, straight to the
    // tile rather than through the window.
    void doubleClick()
    {
        QMouseEvent event(QEvent::MouseButtonDblClick, QPointF(200, 150), QPointF(200, 150), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(tile.get(), &event);
    }
};

TEST(CameraTileView, OverlayFollowsTheSourcesStatusAndSound)
{
    // The name holds markup to show that the name capsule keeps the text as it stands.
    OccupiedFixture f(0, QStringLiteral("<b>Porch</b>"));
    ASSERT_NE(f.source, nullptr);
    f.make(0);
    ASSERT_TRUE(f.tile->isOccupied());
    EXPECT_EQ(f.tile->nameCapsule()->text(), QStringLiteral("<b>Porch</b>"));
    f.source->setStatus(SourceStatus::connecting());
    EXPECT_EQ(f.tile->statusBadge()->text(), QStringLiteral("connecting"));
    EXPECT_EQ(f.tile->statusBadge()->dot(), TileStyle::yellow());
    f.source->setStatus(SourceStatus::live());
    EXPECT_EQ(f.tile->statusBadge()->text(), QStringLiteral("live"));
    EXPECT_EQ(f.tile->statusBadge()->dot(), TileStyle::green());
    // No talk without the probed capability and a source that can talk; no listening without
    // sound; nothing detected.
    EXPECT_TRUE(f.tile->talkButton()->isHidden());
    EXPECT_TRUE(f.tile->listenButton()->isHidden());
    EXPECT_TRUE(f.tile->detectionBadge()->isHidden());

    // A source with an audio format is what makes the listen button appear. Each click toggles
    // listening in the live model and on the source, and the tooltip names what the next click
    // does.
    f.source->setAudioFormat(AudioFormat::pcm16(8000));
    ASSERT_FALSE(f.tile->listenButton()->isHidden());
    EXPECT_EQ(f.tile->listenButton()->toolTip(), QStringLiteral("Listen"));
    f.tile->listenButton()->click();
    EXPECT_EQ(f.m.model->live().listeningCameraID(), f.camera);
    EXPECT_TRUE(f.source->listening);
    EXPECT_EQ(f.tile->listenButton()->toolTip(), QStringLiteral("Mute"));
    f.tile->listenButton()->click();
    EXPECT_EQ(f.m.model->live().listeningCameraID(), std::nullopt);
    EXPECT_EQ(f.tile->listenButton()->toolTip(), QStringLiteral("Listen"));
    // The pieces sit along the top, inside the 6-point padding, the status at the right edge.
    EXPECT_EQ(f.tile->nameCapsule()->geometry().topLeft(), QPoint(6, 6));
    EXPECT_EQ(f.tile->statusBadge()->geometry().right(), 400 - 6 - 1);
    EXPECT_LT(f.tile->listenButton()->geometry().right(), f.tile->statusBadge()->geometry().left());
}

// Double-clicking focuses slot 2, and the source leaves its sub stream. The tile is then rebuilt
// as the focused one (3-pixel border); double-clicking again clears focus and the source returns
// to the sub stream.
TEST(CameraTileView, DoubleClickFocusesTheSlotAndOnTheFocusedTileLeavesFocus)
{
    OccupiedFixture f(2);
    f.make(2);
    f.doubleClick();
    EXPECT_EQ(f.m.model->live().focusedSlot(), 2);
    EXPECT_FALSE(f.source->useSubStream) << "the focused camera did not move to its main stream";

    // The model still has slot 2 focused from the first double-click; only the tile is new.
    f.make(2, /*focused=*/true);
    EXPECT_EQ(f.tile->borderWidth(), 3);
    f.doubleClick();
    EXPECT_EQ(f.m.model->live().focusedSlot(), std::nullopt);
    EXPECT_TRUE(f.source->useSubStream);
}

// Rows of the picture that hold something bright (the symbol and the text are white at 60 %
// on black, the border is faint; the rounded corners are left out with the sides).
QList<QPair<int, int>> inkBands(const QImage &picture, int edge)
{
    // Each row is scanned between `edge` and `width − edge`. A row is ink if any pixel's grey
    // exceeds 60, and runs of ink rows are merged into one [first, last] band. For example, ink
    // rows 10, 11, 12 and 15 give (10, 12) and (15, 15).
    QList<QPair<int, int>> bands;
    for (int y = 0; y < picture.height(); ++y) {
        bool ink = false;
        for (int x = edge; x < picture.width() - edge && !ink; ++x)
            ink = qGray(picture.pixel(x, y)) > 60;
        // A row extends the last band only if that band ended on the row just above; otherwise it
        // opens a new band.
        if (ink && !bands.isEmpty() && bands.last().second == y - 1)
            bands.last().second = y;
        else if (ink)
            bands.append({ y, y });
    }
    return bands;
}

// The symbol sits directly above "Add Camera", 6 points apart, the pair in the middle of the
// tile, whatever the tile's size.
TEST(CameraTileView, EmptyTileCentresTheSymbolDirectlyAboveItsText)
{
    TileFixture f;
    f.make();
    // The sizes run from a tiny 80×60 to a tall 200×600, so the centring is checked across very
    // different aspect ratios.
    for (const QSize size : { QSize(400, 300), QSize(80, 60), QSize(1280, 720), QSize(200, 600) }) {
        f.tile->resize(size);
        const EmptyTileButton *button = f.tile->addButton();
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->geometry(), f.tile->rect()) << "the whole tile is the button";

        const EmptyTileButton::Placement where = button->placement();
        // `QRect::bottom()` is `top + height − 1`, so this counts the empty rows between symbol
        // and text. For example, a symbol bottom of 139 and a text top of 146 give 146 − 139 − 1 =
        // 6.
        EXPECT_EQ(where.text.top() - where.symbol.bottom() - 1, 6);
        const QRect pair = where.symbol.united(where.text);
        EXPECT_LE(std::abs(pair.center().y() - size.height() / 2), 1) << size.width() << "x" << size.height();
        EXPECT_LE(std::abs(where.symbol.center().x() - size.width() / 2), 1);
        EXPECT_LE(std::abs(where.text.center().x() - size.width() / 2), 1);

        // And so it is drawn: two bands of ink, symbol then text, together in the middle.
        const QImage picture = f.tile->grab().toImage();
        // An edge of 8 leaves out the border and the rounded corners, so only the symbol and text
        // count as ink.
        const QList<QPair<int, int>> bands = inkBands(picture, 8);
        ASSERT_GE(bands.size(), 2) << size.width() << "x" << size.height();
        EXPECT_GE(bands.first().first, where.symbol.top());
        EXPECT_LE(bands.last().second, where.text.bottom());
        const int middle = (bands.first().first + bands.last().second) / 2;
        // The tolerance is wider here than for the placement rects, since drawn glyphs rarely fill
        // their boxes exactly.
        EXPECT_LE(std::abs(middle - size.height() / 2), 4) << size.width() << "x" << size.height();
    }
}

TEST(CameraTileView, EmptyTileIgnoresDoubleClicks)
{
    TileFixture f;
    f.make(1);
    QMouseEvent press(QEvent::MouseButtonDblClick, QPointF(50, 50), QPointF(50, 50), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(f.tile.get(), &press);
    EXPECT_EQ(f.m.model->live().focusedSlot(), std::nullopt);
}

// At rest the border is 1 pixel of white at 8 % opacity. While a drop is over the tile it is 3
// pixels of the accent colour.
TEST(CameraTileView, BorderIsAccentWhileADropIsOverTheTile)
{
    TileFixture f;
    f.make();
    EXPECT_EQ(f.tile->borderWidth(), 1);
    EXPECT_EQ(f.tile->borderColour(), TileStyle::withOpacity(Qt::white, 0.08));
    f.tile->setDropTargeted(true);
    EXPECT_EQ(f.tile->borderWidth(), 3);
    EXPECT_EQ(f.tile->borderColour(), TileStyle::accent(f.tile.get()));

    // What reaches the screen: the border on every side, rounded corners in the colour behind
    // the tile, black inside; and the faint line again once the drag has left.
    const QColor accent = TileStyle::accent(f.tile.get());
    const QColor behind = f.tile->palette().color(QPalette::Window);
    QImage image = f.tile->grab().toImage();
    // Each probe sits one pixel in from a side, inside the 3-pixel border. The corner pixels fall
    // outside the rounded shape and show the window colour, and (200, 40) is inside the tile.
    for (const QPoint edge : { QPoint(1, 150), QPoint(398, 150), QPoint(200, 1), QPoint(200, 298) })
        EXPECT_EQ(image.pixelColor(edge), accent) << edge.x() << "," << edge.y();
    EXPECT_EQ(image.pixelColor(0, 0), behind);
    EXPECT_EQ(image.pixelColor(399, 299), behind);
    EXPECT_EQ(image.pixelColor(200, 40), QColor(Qt::black));
    f.tile->setDropTargeted(false);
    image = f.tile->grab().toImage();
    EXPECT_NE(image.pixelColor(1, 150), accent);
    EXPECT_NE(image.pixelColor(200, 298), accent);
}

// --- The overlay's pieces ------------------------------------------------------------------

struct TalkCase
{
    // Each case is a controller state, whether it concerns the tile's camera, an optional error,
    // and the button look expected for it.
    const char *name;
    TalkController::State state;
    bool thisCamera; // the controller's camera is the tile's
    std::optional<QString> error;
    QString symbol;
    QColor fill;
    QColor symbolColour;
    QString toolTip;
};

// Makes gtest print the case's name rather than the raw bytes of the struct.
void PrintTo(const TalkCase &c, std::ostream *os)
{
    *os << c.name;
}

class TalkButtonLook : public ::testing::TestWithParam<TalkCase>
{
};

TEST_P(TalkButtonLook, FollowsTheControllerForThisCameraOnly)
{
    const TalkCase c = GetParam();
    ScriptedTalk talk;
    const QUuid camera = QUuid::createUuid();
    // The controller is given either the tile's camera or a fresh random one. `talkLook` must
    // react only to a match, so "AnotherFailed", with an error for another camera, still shows the
    // plain "Talk" look.
    talk.show(c.state, c.thisCamera ? camera : QUuid::createUuid(), c.error);
    const CameraTileView::ButtonLook look = CameraTileView::talkLook(talk, camera);
    EXPECT_EQ(look.symbol, c.symbol);
    EXPECT_EQ(look.fill, c.fill);
    EXPECT_EQ(look.symbolColour, c.symbolColour);
    EXPECT_EQ(look.toolTip, c.toolTip);
}

// This is the fill that every case not about this camera, and the failed one, expect.
const QColor kBlackCapsule = TileStyle::capsuleFill();

INSTANTIATE_TEST_SUITE_P(
    CameraTileView, TalkButtonLook,
    ::testing::Values(TalkCase { "Idle", TalkController::State::idle, false, std::nullopt, "mic",
                                 kBlackCapsule, Qt::white, "Talk" },
                      TalkCase { "Starting", TalkController::State::starting, true, std::nullopt, "mic.fill",
                                 TileStyle::withOpacity(TileStyle::red(), 0.5), Qt::white, "Stop Talking" },
                      TalkCase { "Talking", TalkController::State::talking, true, std::nullopt, "mic.fill",
                                 TileStyle::withOpacity(TileStyle::red(), 0.85), Qt::white, "Stop Talking" },
                      TalkCase { "Failed", TalkController::State::idle, true,
                                 QStringLiteral("The camera's live view isn't connected."), "mic.slash",
                                 kBlackCapsule, TileStyle::red(), "The camera's live view isn't connected." },
                      TalkCase { "TalkingToAnother", TalkController::State::talking, false, std::nullopt,
                                 "mic", kBlackCapsule, Qt::white, "Talk" },
                      TalkCase { "AnotherFailed", TalkController::State::idle, false,
                                 QStringLiteral("No microphone"), "mic", kBlackCapsule, Qt::white, "Talk" }),
    [](const ::testing::TestParamInfo<TalkCase> &info) { return std::string(info.param.name); });

// The accent is used only while listening, at 85 % opacity. The silent look uses the capsule fill
// whatever accent is given.
TEST(CameraTileView, ListenButtonShowsMuteWhileListening)
{
    const QColor accent(10, 100, 250);
    const auto listening = CameraTileView::listenLook(true, accent);
    EXPECT_EQ(listening.symbol, QStringLiteral("speaker.wave.2.fill"));
    EXPECT_EQ(listening.fill, TileStyle::withOpacity(accent, 0.85));
    EXPECT_EQ(listening.toolTip, QStringLiteral("Mute"));
    const auto silent = CameraTileView::listenLook(false, accent);
    EXPECT_EQ(silent.symbol, QStringLiteral("speaker.slash"));
    EXPECT_EQ(silent.fill, TileStyle::capsuleFill());
    EXPECT_EQ(silent.toolTip, QStringLiteral("Listen"));
}

// A capsule sized to its own hint shows its whole text: the whole-pixel advance of a text can be
// a fraction short of its real width, which elided short names ("Porch" showed as "Por…").
TEST(CapsuleLabel, AtItsOwnSizeShowsTheWholeName_NarrowerElides)
{
    // The names mix narrow and wide letters and accented ones. Each is tried with and without a
    // dot, since the dot takes width from the text.
    for (const QString &name :
         { QStringLiteral("Porch"), QStringLiteral("Test ball"), QStringLiteral("Garage"),
           QStringLiteral("Entrée, côté jardin"), QStringLiteral("iiiiiiil"), QStringLiteral("WWWMMM"),
           QStringLiteral("Camera 17") }) {
        for (const bool dot : { false, true }) {
            QWidget tile;
            CapsuleLabel label(&tile);
            label.setTextFont(TileStyle::caption(&label, QFont::Medium));
            if (dot)
                label.setDot(QColor(Qt::green));
            label.setText(name);
            label.resize(label.sizeHint());
            EXPECT_EQ(label.shownText(), name) << "dot " << dot;
            // Three pixels narrower than the hint is too little room, so the text must end in an
            // ellipsis.
            label.resize(label.sizeHint().width() - 3, label.sizeHint().height());
            EXPECT_TRUE(label.shownText().endsWith(QStringLiteral("…")))
                << label.shownText().toStdString() << " at " << label.width();
        }
    }
}

// Motion alone gives one symbol on a faint fill at 45 % red. With other kinds the symbols come out
// as person, motion, package whatever order they were given in, on a fill at 80 % red.
TEST(DetectionBadge, MotionAloneIsFaintAndOtherKindsComeFirstInDeclaredOrder)
{
    DetectionBadge badge;
    badge.setKinds({ PlaybackEvent::Kind::motion });
    EXPECT_EQ(badge.symbols(), QStringList { QStringLiteral("dot.radiowaves.left.and.right") });
    EXPECT_EQ(badge.fill(), TileStyle::withOpacity(TileStyle::red(), 0.45));
    EXPECT_EQ(badge.toolTip(), TileStyle::plainToolTip(QStringLiteral("Detected now: motion")));

    badge.setKinds(
        { PlaybackEvent::Kind::package, PlaybackEvent::Kind::motion, PlaybackEvent::Kind::person });
    EXPECT_EQ(badge.symbols(),
              (QStringList { QStringLiteral("figure.walk"), QStringLiteral("dot.radiowaves.left.and.right"),
                             QStringLiteral("shippingbox.fill") }));
    EXPECT_EQ(badge.fill(), TileStyle::withOpacity(TileStyle::red(), 0.8));
    EXPECT_EQ(badge.toolTip(),
              TileStyle::plainToolTip(QStringLiteral("Detected now: person, motion, package")));
}

struct StatusCase
{
    const char *name;
    SourceStatus status;
    QColor dot;
    QString label;
};

void PrintTo(const StatusCase &c, std::ostream *os)
{
    *os << c.name;
}

class StatusBadgeLook : public ::testing::TestWithParam<StatusCase>
{
};

// Only an error status carries a tooltip; every other status leaves it empty.
TEST_P(StatusBadgeLook, ShowsTheDotAndWordOfTheStatus)
{
    const StatusCase c = GetParam();
    StatusBadge badge;
    badge.setStatus(c.status);
    EXPECT_EQ(badge.dot(), c.dot);
    EXPECT_EQ(badge.text(), c.label);
    EXPECT_EQ(badge.toolTip().isEmpty(), !c.status.isError());
}

INSTANTIATE_TEST_SUITE_P(
    CameraTileView, StatusBadgeLook,
    ::testing::Values(StatusCase { "Idle", SourceStatus::idle(), TileStyle::grey(), "idle" },
                      StatusCase { "Connecting", SourceStatus::connecting(), TileStyle::yellow(),
                                   "connecting" },
                      StatusCase { "Live", SourceStatus::live(), TileStyle::green(), "live" },
                      StatusCase { "Stalled", SourceStatus::stalled(), TileStyle::orange(), "stalled" },
                      StatusCase { "Error", SourceStatus::error(QStringLiteral("401 Unauthorized")),
                                   TileStyle::red(), "error" }),
    [](const ::testing::TestParamInfo<StatusCase> &info) { return std::string(info.param.name); });

TEST(StatusBadge, ErrorMessageIsItsTooltipAsPlainText)
{
    StatusBadge badge;
    // The message holds markup and an image tag. The tooltip must be its plain-text conversion,
    // and going back to live clears it.
    const QString message = QStringLiteral("<img src=x> camera said <b>no</b>");
    badge.setStatus(SourceStatus::error(message));
    // Shown as it stands: the tooltip is the message escaped, never markup of its own.
    EXPECT_EQ(badge.toolTip(), Qt::convertFromPlainText(message, Qt::WhiteSpaceNormal));
    EXPECT_FALSE(badge.toolTip().contains(QStringLiteral("<img")));
    badge.setStatus(SourceStatus::live());
    EXPECT_TRUE(badge.toolTip().isEmpty());
}

} // namespace

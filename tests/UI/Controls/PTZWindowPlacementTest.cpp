/*
 * Tests where the PTZ control window goes relative to the main window. It covers reading and
 * storing the saved offset, and the frame computation that keeps the window on a screen. It also
 * covers the PTZWindowPlacer, which opens a window at the saved offset and records the user's
 * later moves. The offset is measured from the main window's frame top-left, with dy counting
 * upwards, so a window 40 px below that top has dy -40. The last two tests drive a whole
 * LumoraDAZEApp and watch platform events to check that the window is placed before it first
 * appears.
 */
#include "UI/Controls/PTZWindowPlacement.h"

#include "Storage/MemoryKeyValueStore.h"
#include "UI/CameraControls/CameraControlsWindows.h"
#include "UI/Controls/PTZControlView.h"
#include "UI/LumoraDAZEApp.h"
#include "UI/MainWindow.h"
#include "UI/WindowTestSupport.h"
#include "support/TestSupport.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace daze::test {
namespace {

TEST(PTZWindowPlacement, OnlyTwoNumbersCountAsASavedOffset)
{
    struct Row
    {
        QByteArray stored;
        std::optional<QPointF> offset;
    };
    // Only a JSON array of exactly two numbers parses; a wrong count, strings, null, an object,
    // bare text, empty input and a value as large as 1e300 all give no offset.
    const Row rows[] = {
        { "[20,-30]", QPointF(20, -30) },
        { "[20.5, -30.25]", QPointF(20.5, -30.25) },
        { "[20]", std::nullopt },
        { "[1,2,3]", std::nullopt },
        { "[\"20\",\"-30\"]", std::nullopt },
        { "[20,null]", std::nullopt },
        { "{\"dx\":20,\"dy\":-30}", std::nullopt },
        { "20,-30", std::nullopt },
        { "", std::nullopt },
        { "[1e300,0]", std::nullopt },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.stored.toStdString());
        EXPECT_EQ(PTZWindowPlacement::parseOffset(row.stored), row.offset);
    }
    // An empty store has no offset; saving writes the compact array under the ptzWindowOffset key,
    // and reading it back gives the same point.
    MemoryKeyValueStore store;
    EXPECT_EQ(PTZWindowPlacement::savedOffset(store), std::nullopt);
    PTZWindowPlacement::saveOffset(store, QPointF(20, -30));
    EXPECT_EQ(store.data(QStringLiteral("com.lumora.daze.ptzWindowOffset")), QByteArray("[20,-30]"));
    EXPECT_EQ(PTZWindowPlacement::savedOffset(store), QPointF(20, -30));
}

TEST(PTZWindowPlacement, FramesLandBesideTheMainWindowAndOnAScreen)
{
    const QSize size(236, 400);
    const QRect main(100, 200, 800, 600);
    const QRect left(0, 0, 1440, 900);
    const QRect right(1440, 0, 1280, 1024);
    struct Row
    {
        const char *name;
        QRect anchor;
        QPointF offset;
        QList<QRect> screens;
        QRect expected;
    };
    // Worked numbers: with main at (100,200) and offset (20,-30), x = 100+20 = 120 and y = 200+30
    // = 230. A frame past the right edge is pulled back to 1440-236 = 1204, past the bottom to
    // 900-400 = 500. Offset 1300 puts the frame at 1400..1636, 40 px on the left screen and 196 on
    // the right, so the right screen wins and x becomes 1440. Offset 1222 gives 118 px on each,
    // and the first listed screen is chosen.
    const Row rows[] = {
        // dy counts upwards: -30 is 30 px below the main window's top.
        { "fits", main, { 20, -30 }, { left }, QRect(120, 230, 236, 400) },
        { "kept inside the right edge",
          QRect(1300, 200, 800, 600),
          { 20, -30 },
          { left },
          QRect(1204, 230, 236, 400) },
        { "kept inside the bottom",
          QRect(100, 700, 800, 600),
          { 0, 0 },
          { left },
          QRect(100, 500, 236, 400) },
        { "the screen it overlaps more", main, { 1300, 0 }, { left, right }, QRect(1440, 200, 236, 400) },
        { "on equal overlap the first", main, { 1222, 0 }, { left, right }, QRect(1204, 200, 236, 400) },
        { "none overlapped: the fallback", main, { 5000, 0 }, { left, right }, QRect(1204, 200, 236, 400) },
        { "taller than the screen: its top edge",
          main,
          { 0, 0 },
          { QRect(0, 0, 1440, 300) },
          QRect(100, 0, 236, 400) },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The last argument is the fallback screen, used when the frame overlaps none of the
        // listed screens.
        EXPECT_EQ(PTZWindowPlacement::frame(size, row.anchor, row.offset, row.screens, left), row.expected);
    }
    // offsetBetween inverts frame: (120-100, -(230-200)) = (20,-30).
    EXPECT_EQ(PTZWindowPlacement::offsetBetween(QRect(120, 230, 236, 400), main), QPointF(20, -30));
}

TEST(PTZWindowPlacer, OpensAtTheSavedOffsetAndSavesTheUsersMoves)
{
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    auto store = std::make_shared<MemoryKeyValueStore>();
    QWidget main;
    main.setGeometry(area.x() + 50, area.y() + 60, 400, 300);
    main.show();
    bool mainUsable = true;
    // The placer asks for the main window through this lookup, so clearing mainUsable makes it see
    // no main window without destroying it.
    const auto lookup = [&]() -> QWidget * { return mainUsable ? &main : nullptr; };

    // Nothing saved: the window stays where it was put, and the first move is saved.
    {
        QWidget control;
        control.resize(200, 150);
        control.move(area.x() + 300, area.y() + 40);
        PTZWindowPlacer placer(store, lookup);
        placer.attach(&control);
        control.show();
        // The placer must be done before the move, so that the move counts as the user's and not
        // as the placer's own positioning.
        ASSERT_TRUE(waitUntil([&] { return placer.isPlaced(); }));
        control.move(main.x() + 30, main.y() + 40);
        // 30 right of and 40 below the main window's top-left is stored as (30,-40), because dy
        // counts upwards.
        EXPECT_TRUE(waitUntil([&] { return PTZWindowPlacement::savedOffset(*store) == QPointF(30, -40); }));

        // Without a usable main window a move keeps the saved offset.
        mainUsable = false;
        control.move(main.x() + 90, main.y() + 90);
        // Gives any pending move handling time to run before checking that nothing was written.
        spinFor(50ms);
        EXPECT_EQ(PTZWindowPlacement::savedOffset(*store), QPointF(30, -40));
        mainUsable = true;
    }
    // The next window opens there, and its own placement is not taken for a move.
    {
        QWidget control;
        control.resize(200, 150);
        PTZWindowPlacer placer(store, lookup);
        placer.attach(&control);
        control.show();
        ASSERT_TRUE(waitUntil([&] { return placer.isPlaced(); }));
        spinFor(50ms);
        // Nothing moved this window, so its position comes only from the offset saved by the first
        // window.
        EXPECT_EQ(control.pos(), QPoint(main.x() + 30, main.y() + 40));
        EXPECT_EQ(PTZWindowPlacement::savedOffset(*store), QPointF(30, -40));

        // Grown past the screen's bottom: moved up, not saved.
        control.resize(200, area.height() + 100);
        spinFor(50ms);
        EXPECT_EQ(control.frameGeometry().top(), area.top());
        EXPECT_EQ(PTZWindowPlacement::savedOffset(*store), QPointF(30, -40));
    }
}

// What the platform does with a control window from the moment it is created: where it stands
// at its first expose, and every move after that.
class ExposeWatch : public QObject
{
public:
    ExposeWatch(CameraControlsWindows &windows, QUuid camera, bool withholdExposes = false)
        : m_windows(windows)
        , m_camera(camera)
        , m_withhold(withholdExposes)
    {
        // A filter on the application sees every object's events, so the control window can be
        // watched before it exists.
        qApp->installEventFilter(this);
    }
    ~ExposeWatch() override { qApp->removeEventFilter(this); }

    std::optional<QPoint> atFirstExpose;
    QList<QPoint> movesAfter;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The window is looked up on each event because it exists only once the test opens it;
        // until then every event passes through.
        QWidget *window = m_windows.window(m_camera);
        if (!window)
            return false;
        if (event->type() == QEvent::Expose && watched == window->windowHandle()) {
            // Returning true swallows the expose, so the window never learns it was exposed.
            if (m_withhold)
                return true;
            // Only the first expose at which the window really is exposed is recorded, and Move
            // events count only after it.
            if (!atFirstExpose && window->windowHandle()->isExposed())
                atFirstExpose = window->frameGeometry().topLeft();
        } else if (event->type() == QEvent::Move && watched == window && atFirstExpose) {
            movesAfter.append(window->frameGeometry().topLeft());
        }
        return false;
    }

private:
    CameraControlsWindows &m_windows;
    QUuid m_camera;
    bool m_withhold;
};

struct PlacedApp
{
    // Members initialise in declaration order: the camera and the settings store are taken from
    // the model before its ownership moves into the app.
    UITestModel m;
    QUuid camera = m.addCamera(QStringLiteral("Gate"));
    std::shared_ptr<KeyValueStore> settings = m.model->detectionDefaults();
    LumoraDAZEApp app { std::move(m.model) };

    bool showMain()
    {
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        app.mainWindow().setGeometry(area.x() + 50, area.y() + 60, 600, 400);
        app.show();
        return QTest::qWaitForWindowExposed(&app.mainWindow());
    }
    PTZWindowPlacer *placer()
    {
        // Null when the controls window is not open or holds no PTZControlView.
        QWidget *window = app.cameraControls().window(camera);
        auto *view = window ? window->findChild<PTZControlView *>() : nullptr;
        return view ? view->placer() : nullptr;
    }
};

// The window maps where it belongs: it is placed before it is shown, not moved after.
TEST(PTZWindowPlacer, AControlWindowOpensAtTheSavedOffsetWithoutAJump)
{
    PlacedApp a;
    PTZWindowPlacement::saveOffset(*a.settings, QPointF(30, -40));
    ASSERT_TRUE(a.showMain());
    ExposeWatch watch(a.app.cameraControls(), a.camera);
    QWidget *window = a.app.cameraControls().open(a.camera);
    ASSERT_TRUE(waitUntil([&] { return watch.atFirstExpose.has_value() && a.placer()->isPlaced(); }));
    // A saved dy of -40 means 40 px below, hence the added (30, 40).
    EXPECT_EQ(*watch.atFirstExpose, a.app.mainWindow().frameGeometry().topLeft() + QPoint(30, 40));
    EXPECT_TRUE(watch.movesAfter.isEmpty()) << watch.movesAfter.size() << " moves after the first expose";
    EXPECT_EQ(window->frameGeometry().topLeft(), *watch.atFirstExpose);
}

// A window that is never exposed (opened on a hidden workspace, say) is placed all the same
// shortly after it opens, and from then on the user's moves are kept.
TEST(PTZWindowPlacer, AWindowNeverExposedStillSavesTheUsersMoves)
{
    PlacedApp a;
    ASSERT_TRUE(a.showMain());
    // With every expose withheld, the placer cannot rely on an expose to place the window.
    ExposeWatch watch(a.app.cameraControls(), a.camera, true);
    QWidget *window = a.app.cameraControls().open(a.camera);
    ASSERT_TRUE(waitUntil([&] { return a.placer()->isPlaced(); }));
    window->move(a.app.mainWindow().frameGeometry().topLeft() + QPoint(70, 20));
    // 70 right of and 20 below the main window's top-left is stored as (70,-20).
    EXPECT_TRUE(waitUntil([&] { return PTZWindowPlacement::savedOffset(*a.settings) == QPointF(70, -20); }));
}

} // namespace
} // namespace daze::test

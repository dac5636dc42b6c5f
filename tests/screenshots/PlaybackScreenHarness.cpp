// The recordings screen in a window of its own, over the application's real recorder backends
// (default factory) and recorders given on the command line, for tests/screenshots/playback.sh.
//
//   daze_playback_screen_harness --out DIR [--foscam HOST:PORT:USER:PASSWORD:COUNT]
//                                [--lumora HOST,HTTPS_PORT,FINGERPRINT,CAMERA[+CAMERA…],TOKEN]
//                                [--error | --camera-failure]
//
// Grabs the screen (the popup included) into DIR: playback_tiles_1/2.png (up to four cameras of
// the first recorder playing, a second apart), playback_events.png (the Lumora camera with its
// events and cards), playback_picker.png (the date popup open), playback_focused.png (a tile
// focused and zoomed). With --error only playback_error.png: the first recorder is expected to
// be gone. With --camera-failure only playback_camera_failure.png: the first recorder's cameras
// playing, one of which the recorder fails to list (its tile says so). Prints "SHOT name" per
// grab and "TILES DIFFER" when the two tile grabs differ.

#include "App/PlaybackModel.h"
#include "Storage/MemoryCredentialStore.h"
#include "Storage/MemoryKeyValueStore.h"
#include "UI/LiveGrid/VideoSurface.h"
#include "UI/LiveGrid/ZoomableVideo.h"
#include "UI/Playback/PlaybackEventList.h"
#include "UI/Playback/PlaybackTile.h"
#include "UI/Playback/PlaybackView.h"
#include "UI/Playback/RecordingDatePicker.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QScreen>
#include <QToolBar>
#include <QUuid>

#include <cstdio>
#include <cstdlib>
#include <functional>

using namespace daze;

namespace {

bool waitFor(const std::function<bool()> &done, int seconds)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > seconds * 1000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

void settle(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

QImage shot(const QString &dir, const QString &name)
{
    const QPixmap grab = QGuiApplication::primaryScreen()->grabWindow(0);
    grab.save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
    std::printf("SHOT %s\n", qPrintable(name));
    std::fflush(stdout);
    return grab.toImage();
}

QString option(const QStringList &args, const QString &name)
{
    const qsizetype at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args[at + 1] : QString();
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString out = option(args, QStringLiteral("--out"));
    const bool errorOnly = args.contains(QStringLiteral("--error"));
    const bool cameraFailure = args.contains(QStringLiteral("--camera-failure"));

    QList<CameraConfig> cameras;
    auto store = std::make_shared<MemoryCredentialStore>();
    if (const QString foscam = option(args, QStringLiteral("--foscam")); !foscam.isEmpty()) {
        const QStringList parts = foscam.split(u':');
        for (int i = 0; i < parts.value(4).toInt(); ++i) {
            CameraConfig camera;
            camera.id = QUuid::createUuid();
            camera.name = QStringLiteral("NVR ch %1").arg(i);
            camera.host = parts[0];
            camera.port = parts[1].toUShort();
            camera.username = parts[2];
            camera.transport = NVRChannelIndex { i };
            (void)store->setPassword(parts[3], camera.id);
            cameras.append(camera);
        }
    }
    if (const QString lumora = option(args, QStringLiteral("--lumora")); !lumora.isEmpty()) {
        const QStringList parts = lumora.split(u',');
        const QStringList ids = parts.value(3).split(u'+');
        for (const QString &id : ids) {
            CameraConfig camera;
            camera.id = QUuid::createUuid();
            camera.name
                = ids.size() == 1 ? QStringLiteral("Lumora front door") : QStringLiteral("Lumora ") + id;
            camera.username = QStringLiteral("admin"); // the recordings' RTSPS user
            camera.host = parts[0];
            camera.port = 8322;
            camera.useTLS = true;
            LumoraNVRChannel channel;
            channel.cameraID = id;
            channel.httpsPort = parts[1].toUShort();
            channel.fingerprint = parts[2];
            camera.transport = channel;
            (void)store->setPassword(parts[4], camera.id);
            cameras.append(camera);
        }
    }

    auto *view = new PlaybackView(std::make_unique<PlaybackModel>(cameras, store), nullptr,
                                  std::make_shared<MemoryKeyValueStore>());
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Recordings"));
    QToolBar *toolbar = window.addToolBar(QStringLiteral("Toolbar"));
    toolbar->setMovable(false);
    toolbar->addWidget(view->toolbarItem());
    window.setCentralWidget(view);
    window.setGeometry(0, 0, 1280, 800);
    window.show();
    PlaybackModel &model = view->model();

    const auto ready = [&] { return model.isActive() || model.loadError().has_value(); };
    if (!waitFor(ready, 60)) {
        std::fprintf(stderr, "The recorder did not answer\n");
        return 1;
    }
    if (errorOnly) {
        waitFor([&] { return model.loadError().has_value(); }, 30);
        settle(500);
        shot(out, QStringLiteral("playback_error"));
        std::fflush(stdout);
        std::_Exit(model.loadError() ? 0 : 1);
    }
    if (model.loadError()) {
        std::fprintf(stderr, "%s\n", qPrintable(model.loadError()->description()));
        return 1;
    }

    // Up to four cameras of the first recorder, playing.
    const QList<CameraConfig> first = model.nvrCameras();
    for (int i = 0; i < std::min<qsizetype>(4, first.size()); ++i)
        model.toggleCamera(first[i].id);
    if (!model.isPlaying())
        model.playPause();
    const auto painted = [&] {
        const QList<PlaybackTile *> tiles = view->visibleTiles();
        return !tiles.isEmpty() && tiles.size() == model.selectedCameraIDs().size()
            && std::all_of(tiles.begin(), tiles.end(),
                           [](PlaybackTile *tile) { return tile->video()->surface()->paintedFrames() > 3; });
    };
    if (!waitFor(painted, 90))
        std::fprintf(stderr, "Not every tile painted a picture\n");
    if (cameraFailure) {
        waitFor([&] { return !model.cameraErrors().isEmpty(); }, 30);
        settle(1500);
        shot(out, QStringLiteral("playback_camera_failure"));
        std::fflush(stdout);
        std::_Exit(model.cameraErrors().isEmpty() ? 1 : 0);
    }
    settle(1500);
    const QImage one = shot(out, QStringLiteral("playback_tiles_1"));
    settle(1500);
    const QImage two = shot(out, QStringLiteral("playback_tiles_2"));
    if (one != two)
        std::printf("TILES DIFFER\n");

    // A focused, zoomed tile.
    if (!first.isEmpty() && view->tile(first[0].id)) {
        view->setFocusedCameraID(first[0].id);
        settle(500);
        PlaybackTile *tile = view->tile(first[0].id);
        tile->video()->zoomAbout(2.5, QPointF(tile->width() * 0.3, tile->height() * 0.3));
        settle(1500);
        shot(out, QStringLiteral("playback_focused"));
        view->setFocusedCameraID(std::nullopt);
    }

    // The Lumora camera: its events in the lanes and as cards.
    if (model.groups().size() > 1) {
        model.selectGroup(model.groups().size() - 1);
        waitFor(ready, 60);
        for (const CameraConfig &camera : model.nvrCameras())
            model.toggleCamera(camera.id);
        waitFor([&] { return !model.eventList().isEmpty(); }, 30);
        if (!model.eventList().isEmpty())
            model.seek(double(model.eventList().last().event.start) - double(model.dayStart().value_or(0)));
        if (!model.isPlaying())
            model.playPause();
        waitFor(painted, 60);
        settle(3000);
        shot(out, QStringLiteral("playback_events"));
    }

    // The date popup, its month loaded.
    view->datePicker()->open();
    if (RecordingDatePopup *popup = view->datePicker()->popup())
        waitFor([&] { return !popup->isLoading(); }, 30);
    settle(800);
    shot(out, QStringLiteral("playback_picker"));
    if (view->datePicker()->popup())
        view->datePicker()->popup()->close();

    // Ends without letting go of the recorders: the simulators go with the script, and the
    // screenshots are all that was asked for.
    std::fflush(stdout);
    std::_Exit(0);
}

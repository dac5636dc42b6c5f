#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <functional>

namespace daze {

// The "camera-controls" windows: one floating window per camera id. Asking for a camera whose
// window is open brings that window forward instead of opening a second one. The windows stay
// above the main window, take the size of their content, open at the right edge of the screen
// unless the placement puts them elsewhere, and are not restored at the next launch; they live
// until the user closes them.
//
// The window's content comes from a factory (the application sets the camera-control view, which
// holds what it needs of the model); without one a window is empty.
class CameraControlsWindows : public QObject
{
    Q_OBJECT

public:
    // Every window's object name begins with this, so the control windows can be told from the
    // main window.
    static constexpr auto kIdentifier = "camera-controls";

    // Builds the content of one camera's window.
    using ContentFactory = std::function<QWidget *(const QUuid &cameraID)>;

    // The windows are tool windows of `owner` (the main window).
    explicit CameraControlsWindows(QWidget *owner, QObject *parent = nullptr);
    ~CameraControlsWindows() override;

    // Opens the camera's window, or raises and activates the one already open.
    QWidget *open(const QUuid &cameraID);
    // The open window of a camera; null when none is open.
    QWidget *window(const QUuid &cameraID) const;
    // The number of open windows.
    int count() const;
    // The open windows.
    QList<QWidget *> windows() const;

    void setContentFactory(ContentFactory factory) { m_factory = std::move(factory); }

    // Puts a new window where it belongs: called once it has its content's size and its default
    // place, before it is first shown. A window moved after that maps at the default place
    // first and then jumps.
    using Placement = std::function<void(QWidget *window, QWidget *content)>;
    void setPlacement(Placement placement) { m_placement = std::move(placement); }

private:
    QWidget *makeContent(const QUuid &cameraID) const;

    QPointer<QWidget> m_owner;
    ContentFactory m_factory;
    Placement m_placement;
    QHash<QUuid, QPointer<QWidget>> m_windows;
};

} // namespace daze

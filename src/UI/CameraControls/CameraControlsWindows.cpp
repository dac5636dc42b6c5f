/*
 * Keeps at most one floating tool window per camera id, in a hash of guarded pointers. open()
 * either brings the open window forward or builds a new one around the factory's content, records
 * it, and drops the hash entry when Qt destroys that window. A new window first gets its content's
 * size and a default spot at the right edge of the screen, then goes through the optional
 * placement, and is shown only after that. The destructor deletes the windows still alive.
 */
#include "UI/CameraControls/CameraControlsWindows.h"

#include "Base/UuidText.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

namespace daze {

namespace {

constexpr int kScreenEdgeMargin = 20;

} // namespace

CameraControlsWindows::CameraControlsWindows(QWidget *owner, QObject *parent)
    : QObject(parent)
    , m_owner(owner)
{ }

CameraControlsWindows::~CameraControlsWindows()
{
    // A guarded pointer becomes null once its window has closed and deleted itself, and deleting
    // null does nothing, so only the windows still open are destroyed here.
    for (const QPointer<QWidget> &window : std::as_const(m_windows))
        delete window.data();
}

QWidget *CameraControlsWindows::open(const QUuid &cameraID)
{
    if (QWidget *existing = window(cameraID)) {
        existing->raise();
        existing->activateWindow();
        return existing;
    }

    // A tool window of the main window floats above it and does not keep the application
    // running once the main window is closed.
    auto *window = new QWidget(m_owner, Qt::Tool);
    // Closing deletes the window, which fires destroyed and removes its entry, so the next open()
    // for that camera builds a fresh window.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setObjectName(QStringLiteral("%1-%2").arg(QLatin1String(kIdentifier), uuidText(cameraID)));
    window->setWindowTitle(QStringLiteral("Camera Controls"));
    auto *layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    // The content decides the window's size.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    QWidget *content = makeContent(cameraID);
    layout->addWidget(content);
    m_windows.insert(cameraID, window);
    // The id is captured by value, so the entry can still be removed after open() has returned,
    // whenever the user closes the window.
    connect(window, &QObject::destroyed, this, [this, cameraID] { m_windows.remove(cameraID); });

    // Sized before it is placed, so the width() and height() used below are the content's fixed
    // size.
    window->adjustSize();
    const QScreen *screen
        = m_owner && m_owner->screen() ? m_owner->screen() : QGuiApplication::primaryScreen();
    if (screen) {
        const QRect area = screen->availableGeometry();
        // Example: an available area from x 0 to 1919 that is 1080 tall, with a 300×200 window,
        // gives a left edge of 1919−300−20=1599 and a top of (1080−200)/2=440.
        window->move(area.right() - window->width() - kScreenEdgeMargin,
                     area.top() + (area.height() - window->height()) / 2);
    }
    // Runs before show(), so a window it moves never appears at the default spot first.
    if (m_placement)
        m_placement(window, content);
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

QWidget *CameraControlsWindows::window(const QUuid &cameraID) const
{
    return m_windows.value(cameraID).data();
}

int CameraControlsWindows::count() const
{
    return int(windows().size());
}

QList<QWidget *> CameraControlsWindows::windows() const
{
    // Skips entries whose window is already gone, so count() counts only live windows.
    QList<QWidget *> open;
    for (const QPointer<QWidget> &window : m_windows)
        if (window)
            open.append(window.data());
    return open;
}

QWidget *CameraControlsWindows::makeContent(const QUuid &cameraID) const
{
    return m_factory ? m_factory(cameraID) : new QWidget;
}

} // namespace daze

#pragma once

#include "Model/DetectionNotifier.h"

#include <QDBusConnection>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <QCoroTask>

#include <optional>

namespace daze {

class DetectionMonitor;

// The desktop's notification poster for the detection monitor: it posts each detection to the
// freedesktop notification server (org.freedesktop.Notifications on the session bus) with an
// "Open Recording" default action, and turns a click on one of its own notifications into the
// monitor's open request. It refers to the monitor weakly, since the monitor owns it.
//
// The first post of a run asks the server for its capabilities (whether it plays sounds and
// renders body markup); a failure there, or of a post, is dropped. Clicks are taken only from
// the name's current owner and only for ids this poster was given. The activation token a
// server sends just before a click is handed to Qt (XDG_ACTIVATION_TOKEN, read when a window
// asks to be activated), so that a Wayland compositor lets the main window come forward.
// Main thread only.
class SystemDetectionNotifier final : public QObject, public DetectionNotifier
{
    Q_OBJECT

public:
    static constexpr const char *kService = "org.freedesktop.Notifications";
    static constexpr const char *kPath = "/org/freedesktop/Notifications";
    static constexpr const char *kInterface = "org.freedesktop.Notifications";
    static constexpr const char *kAppName = "Lumora-DAZE";
    static constexpr const char *kDesktopEntry = "com.lumora.daze";
    // Notifications remembered for clicks and replacement; the oldest go first.
    static constexpr qsizetype kRemembered = 256;
    // The longest activation token taken: no compositor makes longer ones, and it goes out in one
    // Wayland message.
    static constexpr qsizetype kMaxActivationToken = 1024;

    explicit SystemDetectionNotifier(DetectionMonitor *monitor);
    // On another bus (tests).
    SystemDetectionNotifier(DetectionMonitor *monitor, QDBusConnection bus);
    ~SystemDetectionNotifier() override;

    void post(const QString &id, const QString &title, const QString &body, const QUuid &cameraID,
              const QDateTime &start) override;

    DetectionMonitor *monitor() const { return m_monitor.data(); }
    bool asked() const { return m_asked; }
    // Posts whose call finished (answered or failed), for tests and measurements.
    int finishedPosts() const { return m_finishedPosts; }
    // Notifications remembered for a click.
    qsizetype remembered() const { return m_clickable.size(); }

private Q_SLOTS:
    void onActionInvoked(uint id, const QString &action);
    void onActivationToken(uint id, const QString &token);
    void onNotificationClosed(uint id, uint reason);

private:
    // What a click needs: the camera's UUID text and the start in seconds since 1970.
    struct Clickable
    {
        QString camera;
        double start = 0;
        QString eventKey;
    };

    static QCoro::Task<> send(QPointer<SystemDetectionNotifier> self, QString id, QString title, QString body,
                              QUuid cameraID, QDateTime start);
    static QCoro::Task<> askCapabilities(QPointer<SystemDetectionNotifier> self);
    void remember(uint notification, Clickable clickable);

    QPointer<DetectionMonitor> m_monitor;
    QDBusConnection m_bus;
    bool m_asked = false;
    std::optional<QStringList> m_capabilities;
    QHash<QString, uint> m_idOfEvent; // event key → the server's notification id
    QHash<uint, Clickable> m_clickable;
    QList<uint> m_order; // of m_clickable, oldest first
    // The token that came with the click about to arrive, and its notification.
    uint m_tokenFor = 0;
    QByteArray m_token;
    int m_finishedPosts = 0;
};

} // namespace daze

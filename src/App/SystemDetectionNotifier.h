#pragma once

#include "Base/LogLimiter.h"
#include "Model/DetectionNotifier.h"

#include <QDBusConnection>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>

#include <QCoroTask>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>

namespace daze {

class Cancellation;
class Clock;
class DetectionMonitor;

// The desktop's notification poster for the detection monitor: it posts each detection to the
// freedesktop notification server (org.freedesktop.Notifications on the session bus) with an
// "Open Recording" default action, and turns a click on one of its own notifications into the
// monitor's open request. It refers to the monitor weakly, since the monitor owns it.
//
// The first post of a run asks the server for its capabilities (whether it plays sounds and
// renders body markup) and waits for the answer, at most kCapabilitiesWait, so that even the
// first notification has its sound; a failure there, or of a post, is dropped (and logged once
// per kind, then counted). At most kMaxInFlight calls are in flight; the posts waiting behind
// them are kept per id, the latest content winning, at most kMaxWaiting of them (the oldest
// go). Clicks are taken only from the name's current owner and only for ids this poster was
// given. The activation token a server sends just before a click is handed to Qt
// (XDG_ACTIVATION_TOKEN, read when a window asks to be activated), so that a Wayland
// compositor lets the main window come forward. Main thread only.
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
    static constexpr int kMaxInFlight = 4;
    static constexpr qsizetype kMaxWaiting = 64;
    static constexpr std::chrono::milliseconds kCapabilitiesWait { 1000 };
    // The longest activation token taken: no compositor makes longer ones, and it goes out in one
    // Wayland message.
    static constexpr qsizetype kMaxActivationToken = 1024;

    explicit SystemDetectionNotifier(DetectionMonitor *monitor);
    // On another bus (tests).
    SystemDetectionNotifier(DetectionMonitor *monitor, QDBusConnection bus);
    // clock: the first post's wait for the capabilities.
    SystemDetectionNotifier(DetectionMonitor *monitor, QDBusConnection bus, Clock &clock);
    ~SystemDetectionNotifier() override;

    void post(const QString &id, const QString &title, const QString &body, const QUuid &cameraID,
              const QDateTime &start) override;

    DetectionMonitor *monitor() const { return m_monitor.data(); }
    bool asked() const { return m_asked; }
    // Whether the server's capabilities came.
    bool knowsCapabilities() const { return m_capabilities.has_value(); }
    // Posts whose call finished (answered or failed), for tests and measurements.
    int finishedPosts() const { return m_finishedPosts; }
    // Calls in flight, and posts waiting for one.
    int inFlight() const { return int(m_sending.size()); }
    qsizetype waiting() const { return m_waiting.size(); }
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

    struct Post
    {
        QString id, title, body;
        QUuid cameraID;
        QDateTime start;
    };

    static QCoro::Task<> send(QPointer<SystemDetectionNotifier> self, Post post);
    static QCoro::Task<> askCapabilities(QPointer<SystemDetectionNotifier> self);
    static QCoro::Task<> boundCapabilitiesWait(QPointer<SystemDetectionNotifier> self,
                                               std::shared_ptr<Cancellation> answered, Clock *clock);
    // Sends what waits while calls are free and the capabilities are settled.
    void pump();
    void trouble(const QString &kind, const QString &line);
    void remember(uint notification, Clickable clickable);

    QPointer<DetectionMonitor> m_monitor;
    QDBusConnection m_bus;
    Clock &m_clock;
    bool m_asked = false;
    std::optional<QStringList> m_capabilities;
    bool m_capabilitiesSettled = false; // answered, failed, or waited for long enough
    std::shared_ptr<Cancellation> m_capabilitiesAnswered;
    std::deque<QString> m_waitingOrder; // ids, oldest first
    QHash<QString, Post> m_waiting;
    QSet<QString> m_sending; // ids whose call is in flight
    LogLimiter m_trouble;
    QHash<QString, uint> m_idOfEvent; // event key → the server's notification id
    QHash<uint, Clickable> m_clickable;
    QList<uint> m_order; // of m_clickable, oldest first
    // The token that came with the click about to arrive, and its notification.
    uint m_tokenFor = 0;
    QByteArray m_token;
    int m_finishedPosts = 0;
};

} // namespace daze

/*
 * Posts detection notifications to the desktop notification server over D-Bus and turns clicks on
 * them into open requests for the detection monitor. Posts queue by id in arrival order, and pump
 * sends at most kMaxInFlight of them at a time. Nothing is sent until the server's capabilities
 * are settled, either by its GetCapabilities answer or when kCapabilitiesWait runs out. Each
 * answered Notify leaves a server id that is remembered with its camera and start time, so a later
 * ActionInvoked can open that recording and a repost of the same event replaces its notification.
 * An ActivationToken signal is kept only for the click that follows it.
 */
#include "App/SystemDetectionNotifier.h"

#include "App/DetectionMonitor.h"
#include "Base/Cancellation.h"
#include "Base/Clock.h"
#include "Base/UuidText.h"
#include "Protocols/Lumora/LumoraLog.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QVariantMap>

#include <QCoroDBusPendingCall>
#include <QCoroDBusPendingReply>

#include <algorithm>
#include <cmath>
#include <utility>

namespace daze {

namespace {

// asyncCall takes milliseconds: each call to the server gives up after 10 s.
constexpr int kCallTimeoutMs = 10'000;

// Addresses the notification server's service, path and interface; each caller appends the
// arguments.
QDBusMessage call(const char *method)
{
    return QDBusMessage::createMethodCall(
        QLatin1String(SystemDetectionNotifier::kService), QLatin1String(SystemDetectionNotifier::kPath),
        QLatin1String(SystemDetectionNotifier::kInterface), QLatin1String(method));
}

} // namespace

SystemDetectionNotifier::SystemDetectionNotifier(DetectionMonitor *monitor)
    : SystemDetectionNotifier(monitor, QDBusConnection::sessionBus())
{ }

SystemDetectionNotifier::SystemDetectionNotifier(DetectionMonitor *monitor, QDBusConnection bus)
    : SystemDetectionNotifier(monitor, std::move(bus), Clock::system())
{ }

SystemDetectionNotifier::SystemDetectionNotifier(DetectionMonitor *monitor, QDBusConnection bus, Clock &clock)
    : m_monitor(monitor)
    , m_bus(std::move(bus))
    , m_clock(clock)
    , m_trouble(clock, 1)
{
    // Given the service name, QtDBus delivers these only from the name's current owner.
    const QString service = QLatin1String(kService);
    const QString path = QLatin1String(kPath);
    const QString interface = QLatin1String(kInterface);
    // The || stops at the first connection that fails, so the later signals are not tried, and one
    // log line covers any failure.
    if (!m_bus.connect(service, path, interface, QStringLiteral("ActionInvoked"), this,
                       SLOT(onActionInvoked(uint, QString)))
        || !m_bus.connect(service, path, interface, QStringLiteral("NotificationClosed"), this,
                          SLOT(onNotificationClosed(uint, uint)))
        || !m_bus.connect(service, path, interface, QStringLiteral("ActivationToken"), this,
                          SLOT(onActivationToken(uint, QString))))
        qCInfo(logLumora) << "notification clicks cannot be followed: no session bus";
}

SystemDetectionNotifier::~SystemDetectionNotifier()
{
    // Cancelling ends the bounded capabilities wait early; that task then finds this object gone
    // and returns.
    if (m_capabilitiesAnswered)
        m_capabilitiesAnswered->cancel();
}

void SystemDetectionNotifier::post(const QString &id, const QString &title, const QString &body,
                                   const QUuid &cameraID, const QDateTime &start)
{
    // Only the first post starts the capabilities query and the timer that bounds it; the shared
    // Cancellation lets the answer cut the timer's sleep short.
    if (!m_asked) {
        m_asked = true;
        m_capabilitiesAnswered = std::make_shared<Cancellation>();
        askCapabilities(QPointer<SystemDetectionNotifier>(this));
        boundCapabilitiesWait(QPointer<SystemDetectionNotifier>(this), m_capabilitiesAnswered, &m_clock);
    }
    // A post of an id already waiting takes its place: the latest content wins.
    if (!m_waiting.contains(id))
        m_waitingOrder.push_back(id);
    m_waiting.insert(id, Post { id, title, body, cameraID, start });
    // The oldest posts by arrival order go first, and each one dropped is reported through the
    // rate-limited trouble log.
    while (m_waiting.size() > kMaxWaiting) {
        const QString oldest = m_waitingOrder.front();
        m_waitingOrder.pop_front();
        m_waiting.remove(oldest);
        trouble(QStringLiteral("dropped"),
                QStringLiteral("the notification server falls behind; older "
                               "detection notifications were dropped"));
    }
    pump();
}

void SystemDetectionNotifier::pump()
{
    // The markup and sound choices in send depend on the capabilities, so posts stay queued in
    // m_waiting until these are settled.
    if (!m_capabilitiesSettled)
        return;
    // At most a few calls at once; a post whose id is in flight waits for that call's answer,
    // so that it replaces the notification the answer names.
    for (auto it = m_waitingOrder.begin(); it != m_waitingOrder.end() && m_sending.size() < kMaxInFlight;) {
        // An id in flight stays queued; erase below returns the next position, so the loop moves
        // on either way.
        if (m_sending.contains(*it)) {
            ++it;
            continue;
        }
        // The id moves from the queue into m_sending and stays there until send has the server's
        // answer.
        Post post = m_waiting.take(*it);
        it = m_waitingOrder.erase(it);
        m_sending.insert(post.id);
        send(QPointer<SystemDetectionNotifier>(this), std::move(post));
    }
}

void SystemDetectionNotifier::trouble(const QString &kind, const QString &line)
{
    for (const QString &written : m_trouble.admit(kind, QStringLiteral("the notification poster"), line))
        qCInfo(logLumora).noquote() << written;
}

QCoro::Task<> SystemDetectionNotifier::askCapabilities(QPointer<SystemDetectionNotifier> self)
{
    QDBusPendingReply<QStringList> reply = self->m_bus.asyncCall(call("GetCapabilities"), kCallTimeoutMs);
    co_await reply;
    if (!self)
        co_return;
    if (reply.isError())
        self->trouble(QStringLiteral("capabilities"),
                      QStringLiteral("the notification server did not answer: ") + reply.error().name());
    else
        self->m_capabilities = reply.value();
    // Settled even on an error: m_capabilities stays unset, and send then escapes the body and
    // asks for no sound.
    self->m_capabilitiesSettled = true;
    self->m_capabilitiesAnswered->cancel();
    self->pump();
}

QCoro::Task<> SystemDetectionNotifier::boundCapabilitiesWait(QPointer<SystemDetectionNotifier> self,
                                                             std::shared_ptr<Cancellation> answered,
                                                             Clock *clock)
{
    // A server slow to answer delays the first notification by this much at most; it goes
    // without the sound then, and the later ones have it once the answer came.
    const bool waited = co_await clock->sleepUnlessCancelled(kCapabilitiesWait, answered);
    // No wait means the answer came first; an answer that set the flag before the timer also needs
    // no second pump.
    if (!waited || !self || self->m_capabilitiesSettled)
        co_return;
    self->m_capabilitiesSettled = true;
    self->pump();
}

QCoro::Task<> SystemDetectionNotifier::send(QPointer<SystemDetectionNotifier> self, Post post)
{
    // Unknown capabilities (no answer in time): escaping costs nothing in our texts, an
    // unescaped "<" would be read as markup.
    const bool markup = !self->m_capabilities || self->m_capabilities->contains(QLatin1String("body-markup"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QLatin1String(kDesktopEntry));
    if (self->m_capabilities && self->m_capabilities->contains(QLatin1String("sound")))
        hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
    QDBusMessage message = call("Notify");
    // Notify's arguments follow the desktop notification spec: app name, id to replace (0 for a
    // new one), icon, summary, body, actions, hints, and -1 for the server's default expiry.
    message << QLatin1String(kAppName) << self->m_idOfEvent.value(post.id, 0u) << QString() << post.title
            << (markup ? post.body.toHtmlEscaped() : post.body)
            << QStringList { QStringLiteral("default"), QStringLiteral("Open Recording") } << hints << -1;
    QDBusPendingReply<uint> reply = self->m_bus.asyncCall(message, kCallTimeoutMs);
    co_await reply;
    if (!self)
        co_return;
    ++self->m_finishedPosts;
    // Cleared before pump, so a post of the same id that waited behind this call can now go and
    // replace the notification just answered.
    self->m_sending.remove(post.id);
    if (reply.isError()) {
        self->trouble(QStringLiteral("post ") + reply.error().name(),
                      QStringLiteral("a detection notification was not posted: ") + reply.error().name());
    } else {
        // Later posts of this event id replace this notification.
        self->m_idOfEvent.insert(post.id, reply.value());
        self->remember(
            reply.value(),
            Clickable { uuidText(post.cameraID), double(post.start.toMSecsSinceEpoch()) / 1000.0, post.id });
    }
    self->pump();
}

void SystemDetectionNotifier::remember(uint notification, Clickable clickable)
{
    // A reused server id moves to the end of the order instead of appearing twice.
    if (m_clickable.contains(notification))
        m_order.removeOne(notification);
    m_clickable.insert(notification, std::move(clickable));
    m_order.append(notification);
    // Dropping the oldest also forgets its event id, so a later post of that event makes a new
    // notification instead of replacing an unknown one.
    while (m_order.size() > kRemembered) {
        const uint oldest = m_order.takeFirst();
        m_idOfEvent.remove(m_clickable.take(oldest).eventKey);
    }
}

void SystemDetectionNotifier::onActivationToken(uint id, const QString &token)
{
    const QByteArray bytes = token.toUtf8();
    // Only visible ASCII passes: spaces, control characters and every byte of a non-ASCII
    // character fail, whether char is signed or not.
    const bool printable
        = std::all_of(bytes.cbegin(), bytes.cend(), [](char c) { return c > ' ' && c < 127; });
    if (!m_clickable.contains(id) || bytes.isEmpty() || bytes.size() > kMaxActivationToken || !printable)
        return;
    // Only the latest token is kept, with the notification it was sent for.
    m_tokenFor = id;
    m_token = bytes;
}

void SystemDetectionNotifier::onActionInvoked(uint id, const QString &)
{
    // A token is for the click that follows it, and for no later one.
    const QByteArray token = std::exchange(m_token, {});
    const uint tokenFor = std::exchange(m_tokenFor, 0u);
    const auto clicked = m_clickable.constFind(id);
    if (clicked == m_clickable.constEnd() || !m_monitor)
        return;
    // Qt reads it when the main window, following the open request, asks to be activated.
    if (tokenFor == id && !token.isEmpty())
        qputenv("XDG_ACTIVATION_TOKEN", token);
    const std::optional<QUuid> camera = uuidFromText(clicked->camera);
    // The finiteness check keeps NaN and infinities out of llround.
    if (!camera || !std::isfinite(clicked->start))
        return;
    // The start was kept as seconds; rounding back to milliseconds undoes the division in send.
    const auto start = QDateTime::fromMSecsSinceEpoch(qint64(std::llround(clicked->start * 1000.0)), Qt::UTC);
    m_monitor->setOpenRequest(DetectionMonitor::OpenRequest { *camera, start });
}

void SystemDetectionNotifier::onNotificationClosed(uint id, uint)
{
    const auto closed = m_clickable.constFind(id);
    if (closed == m_clickable.constEnd())
        return;
    // Forgetting the event id makes a later post of that event open a new notification instead of
    // replacing the closed one.
    m_idOfEvent.remove(closed->eventKey);
    m_clickable.erase(closed);
    m_order.removeOne(id);
}

} // namespace daze

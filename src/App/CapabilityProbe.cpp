#include "App/CapabilityProbe.h"

#include "App/CameraList.h"
#include "App/ModelChanges.h"
#include "Base/Cancellation.h"
#include "Base/Clock.h"

#include <QLoggingCategory>

#include <exception>
#include <utility>

namespace daze {

namespace {

Q_LOGGING_CATEGORY(logProbe, "com.lumora.daze.model")

} // namespace

CapabilityProbe::CapabilityProbe(bool enabled, PTZProbe probe, Clock &clock, const CameraList &cameras,
                                 ModelReactions &reactions, QObject *parent)
    : QObject(parent)
    , m_enabled(enabled)
    , m_probe(std::move(probe))
    , m_clock(clock)
    , m_cameras(cameras)
    , m_reactions(reactions)
    , m_gone(std::make_shared<Cancellation>())
{ }

CapabilityProbe::~CapabilityProbe()
{
    m_gone->cancel();
}

void CapabilityProbe::probe(const QList<QUuid> &cameraIDs, std::chrono::milliseconds after)
{
    if (!m_enabled || cameraIDs.isEmpty())
        return;
    for (const QUuid &id : cameraIDs)
        m_pending.insert(id);
    // The task that exists takes these cameras along; its own delay stands.
    if (m_scheduledDelay)
        return;
    m_scheduledDelay = after;
    // Detached on purpose: the task ends by itself once nothing is pending, and holds the probe
    // only through the guard.
    run(QPointer<CapabilityProbe>(this), &m_clock, m_gone, after);
}

QCoro::Task<> CapabilityProbe::run(QPointer<CapabilityProbe> self, Clock *clock,
                                   std::shared_ptr<Cancellation> gone, std::chrono::milliseconds delay)
{
    try {
        co_await clock->sleepUnlessCancelled(delay, gone);
    } catch (...) {
        // A sleep that ends early still leads to the probe.
    }
    if (gone->isCancelled())
        co_return; // the probe is gone
    while (!self->m_pending.isEmpty()) {
        const QSet<QUuid> ids = std::exchange(self->m_pending, {});
        QList<CameraConfig> targets;
        for (const CameraConfig &camera : self->m_cameras.cameras()) {
            if (ids.contains(camera.id))
                targets.append(camera);
        }
        // Read without holding up the main thread: the secret store may take its time. An
        // unreadable store is probed like a camera without a password.
        const std::shared_ptr<CredentialStore> store = self->m_cameras.credentialStore();
        QHash<QUuid, QString> passwords;
        try {
            for (const CameraConfig &camera : std::as_const(targets)) {
                const SecretRead password = co_await unlessCancelled(gone, store->readPassword(camera.id));
                if (password.ok() && password.value())
                    passwords.insert(camera.id, *password.value());
            }
        } catch (const Cancelled &) {
            co_return; // the probe went while the store was read
        }
        // A copy, so the probe's callable outlives the pass even if the model goes.
        const PTZProbe probe = self->m_probe;
        std::optional<FeatureMap> answer;
        try {
            answer = co_await unlessCancelled(gone, probe(std::move(targets), std::move(passwords)));
        } catch (const Cancelled &) {
            // The probe went while the pass ran: its answer has nowhere to go.
            co_return;
        } catch (const std::exception &failure) {
            // The probe is meant never to fail. One that does learnt nothing, not that the
            // cameras lost their features; the task goes on so later requests are still served.
            qCWarning(logProbe) << "capability probe failed:" << failure.what();
        } catch (...) {
            qCWarning(logProbe) << "capability probe failed";
        }
        if (answer)
            self->merge(ids, *answer);
    }
    // The loop's last look at the pending set and this run in one step on the main thread,
    // so a request never joins a task that has stopped looking.
    self->m_scheduledDelay.reset();
}

void CapabilityProbe::merge(const QSet<QUuid> &cameraIDs, const FeatureMap &answer)
{
    const ModelChanges::Snapshot before = m_reactions.observe();
    for (const QUuid &id : cameraIDs) {
        // Removed while the probe ran: nothing may be left behind for it.
        if (!m_cameras.contains(id))
            continue;
        const auto learnt = answer.constFind(id);
        if (learnt != answer.constEnd())
            m_ptzFeatures.insert(id, *learnt);
        else
            m_ptzFeatures.remove(id);
    }
    before.publish();
    m_reactions.capabilitiesLearnt(cameraIDs);
}

} // namespace daze

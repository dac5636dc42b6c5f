/*
 * Keeps the configured cameras and their preset orders, and puts most changes through the same
 * sequence: take a ModelChanges snapshot, change the lists, write or remove passwords in the
 * credential store, publish the snapshot, then save and ask the model reactions to rebuild sources
 * and probe capabilities. A password failure never undoes the list change. It is logged and
 * returned, and, except during an import, announced with passwordWriteFailed() once everything
 * else has run. Removing a camera also drops its host's certificate pins when no remaining camera
 * uses that host.
 */
#include "App/CameraList.h"

#include "App/CapabilityProbe.h"
#include "App/ModelChanges.h"
#include "Net/TrustStore.h"

#include <QLoggingCategory>

#include <algorithm>
#include <utility>

namespace daze {

namespace {

Q_LOGGING_CATEGORY(logCameras, "com.lumora.daze.model")

} // namespace

CameraList::CameraList(QList<CameraConfig> cameras, PresetOrders presetOrders,
                       std::shared_ptr<CredentialStore> credentialStore, TrustStore *trustStore,
                       ModelReactions &reactions, QObject *parent)
    : QObject(parent)
    , m_cameras(std::move(cameras))
    , m_presetOrders(std::move(presetOrders))
    , m_credentialStore(std::move(credentialStore))
    , m_trustStore(trustStore)
    , m_reactions(reactions)
{ }

// Linear search by id. The pointer points into m_cameras, so it is only good until the list next
// changes, since an append or removal may move the records.
const CameraConfig *CameraList::camera(const QUuid &id) const
{
    for (const CameraConfig &camera : m_cameras) {
        if (camera.id == id)
            return &camera;
    }
    return nullptr;
}

void CameraList::setAddCameraRequested(bool requested)
{
    // Returns before taking a snapshot, so setting the value it already has publishes nothing.
    if (requested == m_addCameraRequested)
        return;
    // The snapshot is taken before the change and published after it, so observers hear of the
    // difference between the two states.
    const ModelChanges::Snapshot before = m_reactions.observe();
    m_addCameraRequested = requested;
    before.publish();
}

// Turns a store write into an optional error, logging only the store's message.
std::optional<SecretStoreError> CameraList::passwordWritten(const SecretWrite &write)
{
    if (write.ok())
        return std::nullopt;
    qCWarning(logCameras) << "could not write the password of a camera:" << write.error().message;
    return write.error();
}

std::optional<SecretStoreError> CameraList::addCamera(const CameraConfig &camera, const QString &password)
{
    const ModelChanges::Snapshot before = m_reactions.observe();
    m_cameras.append(camera);
    std::optional<SecretStoreError> failure;
    // An empty password writes nothing, so the new camera simply has no stored password.
    if (!password.isEmpty())
        failure = passwordWritten(m_credentialStore->setPassword(password, camera.id));
    before.publish();
    m_reactions.save();
    m_reactions.reconcileSources();
    m_reactions.probe({ camera.id }, CapabilityProbe::kChangedCameraProbeDelay);
    // The signal comes after the save, reconciliation and probe request, so a handler already sees
    // the saved list.
    if (failure)
        Q_EMIT passwordWriteFailed(camera.id, failure->message);
    return failure;
}

std::optional<SecretStoreError> CameraList::addCameras(const QList<std::pair<CameraConfig, QString>> &cameras)
{
    if (cameras.isEmpty())
        return std::nullopt;
    const ModelChanges::Snapshot before = m_reactions.observe();
    m_cameras.reserve(m_cameras.size() + cameras.size());
    QList<std::pair<QUuid, QString>> passwords;
    QList<QUuid> added;
    added.reserve(cameras.size());
    for (const auto &[camera, password] : cameras) {
        m_cameras.append(camera);
        added.append(camera.id);
        if (!password.isEmpty())
            passwords.append({ camera.id, password });
    }
    std::optional<SecretStoreError> failure;
    // One setPasswords() call covers all the cameras. If it fails, each camera that had a password
    // gets its own signal with the same message. For example, three cameras with passwords and one
    // without raise three signals.
    if (!passwords.isEmpty())
        failure = passwordWritten(m_credentialStore->setPasswords(passwords));
    before.publish();
    m_reactions.save();
    m_reactions.reconcileSources();
    m_reactions.probe(added, CapabilityProbe::kChangedCameraProbeDelay);
    if (failure) {
        for (const auto &stored : std::as_const(passwords))
            Q_EMIT passwordWriteFailed(stored.first, failure->message);
    }
    return failure;
}

CameraList::ImportResult CameraList::importCameras(const QList<CameraListFile::Entry> &entries)
{
    // Starts with the identities of the configured cameras and grows with each added entry. The
    // second of two equal entries in the file therefore counts as a duplicate.
    QSet<QString> seen;
    seen.reserve(m_cameras.size() + entries.size());
    for (const CameraConfig &camera : std::as_const(m_cameras))
        seen.insert(CameraListFile::identity(camera));

    const ModelChanges::Snapshot before = m_reactions.observe();
    ImportResult result;
    QList<std::pair<QUuid, QString>> passwords;
    // A list of thousands of cameras would otherwise be copied over and over as it grows.
    m_cameras.reserve(m_cameras.size() + entries.size());
    result.added.reserve(entries.size());
    for (const CameraListFile::Entry &entry : entries) {
        const QString identity = CameraListFile::identity(entry.camera);
        if (seen.contains(identity)) {
            ++result.duplicates;
            continue;
        }
        seen.insert(identity);
        m_cameras.append(entry.camera);
        // Any password the entry carries is stored, an empty one included, unlike addCamera()
        // which skips empty passwords.
        if (entry.password)
            passwords.append({ entry.camera.id, *entry.password });
        result.added.append(entry.camera);
    }
    // With nothing added, it returns before publishing, saving or probing. An import whose two
    // entries are both configured returns duplicates 2 and an empty added list.
    if (result.added.isEmpty())
        return result;
    // One change of the keyring item for the whole list, not one per camera.
    if (!passwords.isEmpty()) {
        const SecretWrite write = m_credentialStore->setPasswords(passwords);
        // The added cameras stay in the list. Only their ids are listed as lacking a password,
        // with the single failure kept once.
        if (!write) {
            for (const auto &stored : std::as_const(passwords))
                result.passwordsNotStored.append(stored.first);
            result.passwordFailure = write.error();
            qCWarning(logCameras) << "could not write the passwords of" << passwords.size()
                                  << "imported cameras:" << write.error().message;
        }
    }

    before.publish();
    m_reactions.save();
    m_reactions.reconcileSources();
    QList<QUuid> added;
    added.reserve(result.added.size());
    for (const CameraConfig &camera : std::as_const(result.added))
        added.append(camera.id);
    m_reactions.probe(added, CapabilityProbe::kChangedCameraProbeDelay);
    return result;
}

std::optional<SecretStoreError> CameraList::updateCamera(const CameraConfig &camera,
                                                         const std::optional<QString> &newPassword)
{
    const auto found = std::find_if(m_cameras.cbegin(), m_cameras.cend(),
                                    [&](const CameraConfig &c) { return c.id == camera.id; });
    // An unknown id returns before any snapshot, so nothing is published or saved.
    if (found == m_cameras.cend())
        return std::nullopt;
    const qsizetype index = found - m_cameras.cbegin();
    const ModelChanges::Snapshot before = m_reactions.observe();
    // By index, after the snapshot: the snapshot shares the list's data, and writing through
    // an iterator taken before it would change both, so no observer would hear of the change.
    m_cameras[index] = camera;
    std::optional<SecretStoreError> failure;
    if (newPassword)
        failure = passwordWritten(m_credentialStore->setPassword(*newPassword, camera.id));
    before.publish();
    m_reactions.save();
    m_reactions.cameraReplaced(camera.id);
    m_reactions.reconcileSources();
    m_reactions.probe({ camera.id }, CapabilityProbe::kChangedCameraProbeDelay);
    if (failure)
        Q_EMIT passwordWriteFailed(camera.id, failure->message);
    return failure;
}

std::optional<SecretStoreError> CameraList::removeCamera(const QUuid &id)
{
    const ModelChanges::Snapshot before = m_reactions.observe();
    QStringList removedHosts;
    // The hosts are gathered before removeIf() drops the records, which would otherwise take the
    // hosts with them.
    for (const CameraConfig &camera : std::as_const(m_cameras)) {
        if (camera.id == id)
            removedHosts.append(camera.host);
    }
    m_cameras.removeIf([&](const CameraConfig &camera) { return camera.id == id; });
    // The password is removed even when no camera had that id, so anything stored under it is
    // cleared.
    const std::optional<SecretStoreError> failure = passwordWritten(m_credentialStore->removePassword(id));
    m_reactions.forgetCamera(id);
    m_presetOrders.remove(id);
    // Removing a camera is how the user lets go of its certificate; a pin other cameras of the
    // same host still rely on stays.
    if (m_trustStore) {
        for (const QString &host : std::as_const(removedHosts)) {
            // Both sides are keyed with port 0, so two cameras count as the same host whatever
            // their ports.
            const QString key = TrustStore::key(host, 0);
            // This runs after the removal, so the removed camera itself never keeps its host's
            // pins alive.
            const bool stillUsed
                = std::any_of(m_cameras.cbegin(), m_cameras.cend(),
                              [&](const CameraConfig &c) { return TrustStore::key(c.host, 0) == key; });
            if (!stillUsed)
                m_trustStore->forgetHost(host);
        }
    }
    before.publish();
    m_reactions.save();
    if (failure)
        Q_EMIT passwordWriteFailed(id, failure->message);
    return failure;
}

void CameraList::forgetTrustedCertificates(const QString &host)
{
    if (m_trustStore)
        m_trustStore->forgetHost(host);
}

void CameraList::setPresetOrder(const QStringList &order, const QUuid &cameraID)
{
    const ModelChanges::Snapshot before = m_reactions.observe();
    // An empty order removes the camera's entry instead of storing an empty list.
    if (order.isEmpty())
        m_presetOrders.remove(cameraID);
    else
        m_presetOrders.insert(cameraID, order);
    before.publish();
    m_reactions.save();
}

} // namespace daze

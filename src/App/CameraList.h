#pragma once

#include "Model/CameraConfig.h"
#include "Storage/CameraListFile.h"
#include "Storage/CredentialStore.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QStringList>
#include <QUuid>

#include <memory>
#include <optional>

namespace daze {

class ModelReactions;
class TrustStore;

// The configured cameras, their passwords (in the credential store, never in the records) and
// their PTZ preset orders: the part of the application model the camera forms, the list import
// and export and the preset menus act on. Main thread only; a change signal per value, emitted
// only on a real change, after the whole operation's state change and before it saves.
class CameraList : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QList<daze::CameraConfig> cameras READ cameras NOTIFY camerasChanged)
    Q_PROPERTY(daze::CameraList::PresetOrders presetOrders READ presetOrders NOTIFY presetOrdersChanged)
    Q_PROPERTY(bool addCameraRequested READ addCameraRequested WRITE setAddCameraRequested NOTIFY
                   addCameraRequestedChanged)

public:
    using PresetOrders = QMap<QUuid, QStringList>; // camera -> preset identifiers in the user's order

    CameraList(QList<CameraConfig> cameras, PresetOrders presetOrders,
               std::shared_ptr<CredentialStore> credentialStore, TrustStore *trustStore,
               ModelReactions &reactions, QObject *parent = nullptr);

    // All configured cameras in the user's order; passwords are never part of them.
    const QList<CameraConfig> &cameras() const { return m_cameras; }
    const CameraConfig *camera(const QUuid &id) const;
    bool contains(const QUuid &id) const { return camera(id) != nullptr; }
    const PresetOrders &presetOrders() const { return m_presetOrders; }
    // Raised by the grid when the user clicks an empty tile while no camera is left to place,
    // so the settings open their new-camera form; the settings clear it when they do.
    bool addCameraRequested() const { return m_addCameraRequested; }
    void setAddCameraRequested(bool requested);
    const std::shared_ptr<CredentialStore> &credentialStore() const { return m_credentialStore; }

    // Each returns the credential store's failure when the password could not be written (the
    // camera change itself stands), and also announces it with passwordWriteFailed(), so the
    // user who asked is told. Nothing is returned when the password was written or none was
    // to be written.

    // Appends the camera (an existing id is not looked for; callers make a fresh UUID) and
    // stores a non-empty password under its id. The camera sits in no slot yet.
    std::optional<SecretStoreError> addCamera(const CameraConfig &camera, const QString &password);
    // addCamera() for several cameras as one change of the list: one save, one reconciliation,
    // one probe request, and one write of the non-empty passwords (a recorder's channels share
    // one). Nothing happens for an empty list.
    std::optional<SecretStoreError> addCameras(const QList<std::pair<CameraConfig, QString>> &cameras);
    // Replaces the first camera with that id; a given password (even an empty one) replaces
    // the stored one, none keeps it. The camera's source is rebuilt from the new record.
    // An id that is not configured changes nothing.
    std::optional<SecretStoreError> updateCamera(const CameraConfig &camera,
                                                 const std::optional<QString> &newPassword);
    // Removes every camera with that id, its slots, exclusions, password, source, capability
    // result and preset order, stops a talk to it, and forgets the certificate pins of its host
    // unless another camera still uses that host. An id that is not configured still clears
    // whatever is kept under it.
    std::optional<SecretStoreError> removeCamera(const QUuid &id);
    // Forgets the certificate pins of every port of the host. Saving a camera in the camera form
    // calls it for the camera's host: that is how the user accepts a device's new certificate.
    // Nothing without a trust store.
    void forgetTrustedCertificates(const QString &host);

    // What an import did.
    struct ImportResult
    {
        QList<CameraConfig> added; // in input order
        int duplicates = 0; // entries skipped because their camera was already configured
        // Cameras added whose password could not be stored (in input order), and the first
        // failure; the import's report says so.
        QList<QUuid> passwordsNotStored;
        std::optional<SecretStoreError> passwordFailure;
    };
    // Appends the cameras of a camera-list file that are not configured yet (by
    // CameraListFile::identity; the first of several equal entries wins) and stores the
    // passwords they carry, even empty ones. When something was added: saves, brings the
    // sources in line and asks for a probe of the added cameras in 2 s; otherwise changes
    // nothing. Password failures are reported in the result, not by passwordWriteFailed().
    ImportResult importCameras(const QList<CameraListFile::Entry> &entries);

    // Sets the camera's preset order; an empty order removes its entry.
    void setPresetOrder(const QStringList &order, const QUuid &cameraID);

Q_SIGNALS:
    void camerasChanged();
    void presetOrdersChanged();
    void addCameraRequestedChanged(bool requested);
    // A password could not be written to (or removed from) the credential store; the message
    // is the store's, fit to show as it stands.
    void passwordWriteFailed(const QUuid &cameraID, const QString &message);

private:
    static std::optional<SecretStoreError> passwordWritten(const SecretWrite &write);

    QList<CameraConfig> m_cameras;
    PresetOrders m_presetOrders;
    bool m_addCameraRequested = false;
    std::shared_ptr<CredentialStore> m_credentialStore;
    TrustStore *m_trustStore;
    ModelReactions &m_reactions;
};

} // namespace daze

#pragma once

#include "Base/Error.h"
#include "Devices/CameraManagement.h"
#include "Model/CameraConfig.h"
#include "Model/CameraDetails.h"
#include "Model/CameraManaging.h"
#include "Model/OverlaySettings.h"
#include "Net/TCPPortProbe.h"
#include "Protocols/Lumora/LumoraNVRAPI.h"
#include "Protocols/NVR/NVRWire.h"
#include "Protocols/Reolink/ReolinkAnswers.h"

#include <QList>
#include <QSet>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace daze {

class Clock;
class HTTPFetching;
class NVRControlSession;
class ReolinkCameraAPI;
class LumoraNVRTransport;

// The application model's own management failures.
class ManagementError : public Error
{
public:
    enum class Kind {
        noStoredPassword, // "No saved password for this camera."
        storeUnreadable, // the credential store could not be read: its own message
    };

    static ManagementError noStoredPassword();
    static ManagementError storeUnreadable(const QString &storeMessage);

    Kind kind() const { return m_kind; }
    friend bool operator==(const ManagementError &a, const ManagementError &b)
    {
        return a.m_kind == b.m_kind && a.userText() == b.userText();
    }

private:
    ManagementError(Kind kind, QString text, Retry retry);
    Kind m_kind;
};

// One line of the clock-synchronisation list; identified by the camera's id.
struct ClockSyncTarget
{
    QString title;
    std::optional<QString> subtitle;
    CameraConfig camera;

    const QUuid &id() const { return camera.id; }
    friend bool operator==(const ClockSyncTarget &, const ClockSyncTarget &) = default;
};

// What the device operations reach the devices with. Every member left empty gets the running
// application's default; tests point them at their own peers and stores.
struct ManagementServices
{
    // Empty: URLSessionFetcher::shared().
    HTTPFetching *fetcher = nullptr;
    // Empty: the TCP port probe.
    PortProbe portProbe;
    // The vendor probe's ports and trust store.
    CameraManagement::Options probe;
    // Foscam NVR sessions: key pairs, exchange lock and clock. Empty members: the shared ones.
    NVRWire::OpenContext nvr {};
    // Lumora NVR requests go through this transport when set, else through the process-wide
    // transport of the camera's (or discovery's) pinned fingerprint.
    std::shared_ptr<LumoraNVRTransport> lumoraTransport;

    HTTPFetching &httpFetcher() const;
    PortProbe probeOfPorts() const;
};

// The device operations that need no application model: by the camera's transport, open its
// management client, rename it on the device, write its on-screen display, read its details.
// Main thread; each call opens what it needs and drops it afterwards. A Foscam NVR control
// session serves one operation and is then closed by a separate main-thread task that is not
// awaited (also after a failure); failures pass unchanged.
namespace DeviceManagement {

// Lumora NVR cameras fail with LumoraNVRManagementError::notSupported before any network work.
// A Foscam NVR channel gets a FoscamNVRChannelClock at once (nothing sent). A direct camera and
// a Reolink NVR channel go through the vendor probe with the record's port as the hint;
// Reolink first for a Reolink NVR channel and for a direct camera whose main path contains
// "Preview_".
QCoro::Task<std::unique_ptr<CameraManaging>> connectForManagement(CameraConfig camera, QString password,
                                                                  ManagementServices services = {});
QCoro::Task<> renameOnDevice(CameraConfig camera, QString password, QString name,
                             ManagementServices services = {});
QCoro::Task<> applyOverlay(CameraConfig camera, QString password, OverlaySettings settings,
                           ManagementServices services = {});

// The rows the camera form shows for any transport (the Lumora NVR's password is its device
// token).
QCoro::Task<CameraDetails> loadDetails(CameraConfig camera, QString password,
                                       ManagementServices services = {});
// The table of one channel of an open Foscam NVR session; swallows every query failure, so it
// has at least the "Vendor" row.
QCoro::Task<CameraDetails> foscamNVRDetails(NVRControlSession *session, int channel);

// The rows of a Reolink NVR channel from its discovery (the stream summary split as the NVR
// table wants it, which differs from CameraDetails(detected:)); the overlay is not set.
CameraDetails reolinkNVRDetails(const ReolinkNVRDiscovery &discovery, qint64 channel);
// The rows of a Lumora NVR camera from the server's information and its camera list (none:
// the camera is no longer on the server).
CameraDetails lumoraNVRDetails(const LumoraNVRChannel &channel, const LumoraNVRAPI::Info &info,
                               const std::optional<LumoraNVRAPI::Camera> &camera);

// The clock-sync list of a camera list: the direct cameras, then every Foscam NVR channel, then
// one "Reolink NVR" line per exact host text; Lumora NVR cameras never appear.
QList<ClockSyncTarget> clockSyncTargets(const QList<CameraConfig> &cameras);
QList<CameraConfig> directCameras(const QList<CameraConfig> &cameras);

// Starts the close of a session on the main thread and returns at once; the task keeps the
// session until it is closed. Nothing for none.
void closeLater(std::unique_ptr<NVRControlSession> session);

} // namespace DeviceManagement

} // namespace daze

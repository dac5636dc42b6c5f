#pragma once

#include "Devices/CameraManagement.h"
#include "Model/CameraConfig.h"
#include "Model/PTZControlling.h"
#include "Model/PTZFeatures.h"
#include "Net/TCPPortProbe.h"

#include <QCoroTask>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace daze {

class Clock;
class HTTPFetching;

// The capability probe as the application model calls it: the cameras to probe and the stored
// password of each (a camera without an entry has none) in, the features of every camera it
// could learn out. It never fails; an unreachable camera is simply absent from the answer.
using PTZProbe = std::function<QCoro::Task<QHash<QUuid, PTZFeatures>>(QList<CameraConfig> cameras,
                                                                      QHash<QUuid, QString> passwords)>;

// What the factory and the probe reach the network with. The defaults are the application's:
// the shared fetcher, the system clock, the vendor probe's standard ports, the TCP port probe
// and the Foscam direct-talk key warm-up; tests put simulators on other ports.
struct PTZServices
{
    HTTPFetching *fetcher = nullptr; // none: URLSessionFetcher::shared()
    Clock *clock = nullptr; // none: Clock::system()
    CameraManagement::Options management;
    PortProbe portProbe; // none: TCPPortProbe::isOpen
    // Started, never awaited, whenever Foscam direct talk becomes possible. None:
    // FoscamDirectTalk::prepare.
    std::function<void()> prepareDirectTalk;
    // The ONVIF ports a direct camera without a configured one is searched on. None: the ONVIF
    // driver's own search (the port remembered for the host, then the common ports).
    std::optional<QList<quint16>> onvifSearchPorts;
};

// The device-control entry points shared by the camera-control window and the capability probe.
class PTZ
{
public:
    PTZ() = delete;

    // Opens the driver that fits the camera, given its stored password (for a camera of the
    // Lumora NVR server, the server's device token). The caller owns the driver and closes it.
    // - A direct camera with an ONVIF port gets the ONVIF driver on that port, or its error.
    // - A direct camera without one: the vendor probe at its address (the camera's port as the
    //   hint, Reolink first when its main path is a Reolink preview path); a Foscam answer gives
    //   FoscamPTZ, a Reolink one ReolinkPTZ on channel 0. When no vendor answers, the failure is
    //   dropped and the ONVIF driver searched on the default ports decides.
    // - A Foscam NVR channel: a control session with the recorder, its failure unchanged.
    // - A Reolink NVR channel: the recorder's API (HTTPS, then HTTP), the channel's ReolinkPTZ.
    // - A camera of the Lumora NVR server: LumoraNVRPTZ.
    static QCoro::Task<std::shared_ptr<PTZControlling>> connect(CameraConfig camera, QString password,
                                                                PTZServices services = {});

    // Contacts each camera (or the recorder that serves it) strictly one after another and
    // returns what it offers. A Foscam NVR is asked over one control session for all its
    // channels (none at all when its first channel has no stored password), a Reolink NVR with
    // one sign-in and one ability query, a Lumora NVR camera over the server's pinned transport,
    // a direct camera through its own driver (opened and closed in turn; skipped without a user
    // name or password). Cameras behind a Foscam NVR also get a direct-talk route when one of
    // them answers straight (directTalkRoute). Talk counts only for a direct Foscam camera and
    // a route. Only cameras offering pan/tilt, zoom, focus, settings or talk are in the answer.
    static QCoro::Task<QHash<QUuid, PTZFeatures>>
    probe(QList<CameraConfig> cameras, QHash<QUuid, QString> passwords, PTZServices services = {});

    // The way to talk straight to the camera behind a Foscam NVR channel, from the channel's
    // "getIPCList" fields: the camera must be online ("status" "1"), have an address ("ipAddr")
    // and an open HTTP port ("httpPort", 88 when absent); the logins tried, in order, are the
    // directly configured cameras at exactly that address, the channel's own login, then the
    // entry's "userName". The recorder's password (`password`) goes only to an IP literal on
    // the recorder's own kind of network: a private, link-local or unique-local address when the
    // recorder was reached on one, loopback when the recorder is on loopback. The address comes
    // from the recorder, and the camera speaks plain HTTP. The recorder's address is the channel's
    // host when that is a literal, else `recorderPeer`, the address its connection reached (none:
    // the login goes nowhere). The first login that answers "getDevInfo" and then
    // "getAudioVolume" with a "volume" gives the route. Never fails.
    static QCoro::Task<std::optional<DirectTalkRoute>>
    directTalkRoute(QMap<QString, QString> entry, CameraConfig channel, QString password,
                    QList<CameraConfig> direct, QHash<QUuid, QString> passwords, QHostAddress recorderPeer,
                    PTZServices services = {});

    // Whether the recorder's own login may be sent to `address`, as above.
    static bool mayReceiveRecorderLogin(const QString &address, const QString &recorderHost,
                                        const QHostAddress &recorderPeer);
    // "httpPort" of a camera-list entry: 88 when absent; nothing when it is not a decimal 0-65535.
    static std::optional<quint16> routePort(const QMap<QString, QString> &entry);
};

} // namespace daze

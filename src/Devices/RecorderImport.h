#pragma once

#include "Devices/DeviceManagement.h"
#include "Model/CameraConfig.h"
#include "Protocols/Lumora/LumoraNVRAPI.h"
#include "Protocols/Reolink/ReolinkAnswers.h"
#include "Storage/SecretStoreError.h"

#include <QList>
#include <QSet>
#include <QString>

#include <QCoroTask>

namespace daze {

// One enabled channel of a Foscam NVR; its index is its identifier.
struct FoscamNVRChannel
{
    int index = 0; // 0-based
    QString name;
    bool alreadyAdded = false; // a configured camera already shows this channel

    friend bool operator==(const FoscamNVRChannel &, const FoscamNVRChannel &) = default;
};

struct FoscamNVRDiscovery
{
    QList<FoscamNVRChannel> channels; // in channel order
    // Channels asked about but not listed: disabled, or their query failed. Channels past the
    // 32 a recorder can be asked about are not counted.
    qint64 skippedDisabled = 0;

    friend bool operator==(const FoscamNVRDiscovery &, const FoscamNVRDiscovery &) = default;
};

struct ReolinkNVRAddResult
{
    QList<CameraConfig> added; // in channel order
    int skipped = 0; // ticked online channels already configured
    // The password could not be stored for the cameras added; the store's failure.
    std::optional<SecretStoreError> passwordFailure;
};

struct LumoraNVRDiscovery
{
    QString host; // as typed
    quint16 httpsPort = 0;
    quint16 rtspsPort = 0; // from the server's information
    QString fingerprint; // exactly as the caller passed it
    QString username; // as the server spells it
    QString version; // empty when the server reports none
    QList<LumoraNVRAPI::Camera> cameras; // in server order
    // The sign-in session's token, still signed in while the discovery is held; never stored.
    QString sessionToken;
};

struct LumoraNVRAddResult
{
    QList<CameraConfig> added;
    int renewed = 0; // cameras already configured whose record and device token were refreshed
    // The device token could not be stored; the store's failure.
    std::optional<SecretStoreError> passwordFailure;
};

// The network halves of adding a recorder; the application model adds the cameras.
namespace RecorderImport {

// The most channels a Foscam NVR can be asked about (its allowlist takes 0-31).
inline constexpr int kMaxFoscamNVRChannels = 32;

// Opens a control session, reads the channel list (its count only), asks each channel in
// turn, 0 to min(count, 32) - 1, and closes the session on every path. `alreadyAdded` is left
// false: the model marks it.
QCoro::Task<FoscamNVRDiscovery> discoverFoscamNVR(QString host, quint16 port, QString username,
                                                  QString password, ManagementServices services = {});

// Signs in (pinned to the normalised fingerprint), refuses a password that must be changed,
// reads the information (a reported TLS fingerprint must match after normalisation; absent or
// empty skips the check) and the cameras. Every failure after the sign-in signs out first.
QCoro::Task<LumoraNVRDiscovery> discoverLumoraNVR(QString host, quint16 httpsPort, QString fingerprint,
                                                  QString username, QString password,
                                                  ManagementServices services = {});

// Makes the device token with the discovery's session (its failure is passed on with nothing
// signed out), then signs the session out. The token is the password of every camera added or
// renewed.
QCoro::Task<QString> createLumoraDeviceToken(LumoraNVRDiscovery discovery, ManagementServices services = {});

// The client of a Lumora NVR server as the services reach it.
LumoraNVRAPI lumoraClient(const QString &host, quint16 httpsPort, std::optional<QString> token,
                          const QString &fingerprint, const ManagementServices &services);

// The camera record of one Reolink NVR channel (fresh id).
CameraConfig reolinkChannelCamera(const QString &host, const QString &username,
                                  const ReolinkNVRDiscovery &discovery,
                                  const ReolinkNVRDiscovery::Channel &channel);

} // namespace RecorderImport

} // namespace daze

#pragma once

#include "Model/PTZControlling.h"
#include "Protocols/ONVIF/ONVIFClient.h"

#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace daze {

class Clock;
class HTTPFetching;

// The PTZ driver of any camera that speaks ONVIF: moves, zoom and presets on the PTZ service of
// the first media profile with a PTZ configuration; continuous focus and day/night (the IR-cut
// filter) on the imaging service when the camera offers them. Every request after the clock
// reading carries the login digest.
//
// Main thread; held by std::shared_ptr by its opener (see PTZControlling).
class ONVIFPTZ final : public PTZControlling
{
public:
    struct Profile
    {
        QString token;
        std::optional<QString> nodeToken;
        std::optional<QString> videoSource;
        bool operator==(const Profile &) const = default;
    };
    struct Node
    {
        bool panTilt = false; // a continuous pan/tilt velocity space
        bool zoom = false; // a continuous zoom velocity space in the generic zoom spaces
        int maxPresets = 0;
        bool operator==(const Node &) const = default;
    };

    // Finds the camera's ONVIF port and what it offers. `ports` given: exactly those, one at a
    // time (an empty list fails with ONVIFError notFound); absent: the port remembered for this
    // host text first, then ONVIFClient::commonPorts. The first port whose clock answers ends
    // the search; a refused service query there ends open. A host that is not a plain name or
    // address fails with notFound before anything is sent.
    static QCoro::Task<std::shared_ptr<ONVIFPTZ>> open(QString host, std::optional<QList<quint16>> ports,
                                                       QString username, QString password,
                                                       HTTPFetching &fetcher, Clock &clock);

    PTZPresetNaming presetNaming() const override { return PTZPresetNaming::onvif; }
    QCoro::Task<PTZFeatures> features() override;
    QCoro::Task<QList<PTZPreset>> presets() override;
    QCoro::Task<> start(PTZAction action, double speed) override;
    QCoro::Task<> stop(PTZAction action) override;
    QCoro::Task<> goTo(PTZPreset preset) override;
    QCoro::Task<PTZPreset> savePreset(QString name, std::optional<PTZPreset> replacing) override;
    QCoro::Task<> deletePreset(PTZPreset preset) override;
    QCoro::Task<PTZLens> lens() override;
    QCoro::Task<> setLens(PTZLensAxis axis, int position) override;
    QCoro::Task<QList<CameraSetting>> settings() override;
    QCoro::Task<> change(CameraSettingID setting, CameraSetting::Value value) override;
    QCoro::Task<> close() override;

    const ONVIFClient &client() const { return *m_client; }
    const std::optional<Profile> &profile() const { return m_profile; }
    const std::optional<Node> &node() const { return m_node; }
    const std::optional<QString> &focusSource() const { return m_focusSource; }
    const std::optional<QString> &dayNightSource() const { return m_dayNightSource; }

    // The ports open() tries for this host text when given `ports`.
    static QList<quint16> candidatePorts(const QString &host, const std::optional<QList<quint16>> &ports);
    // The port the last successful open() for this host text used (this process only).
    static std::optional<quint16> rememberedPort(const QString &host);
    static void forgetRememberedPorts();

    // Readers of the answers, and the velocity element of a move or zoom.
    static std::optional<Profile> ptzProfile(const ONVIFXML &getProfilesAnswer);
    static Node readNode(const ONVIFXML &getNodeAnswer);
    static QList<PTZPreset> readPresets(const ONVIFXML &getPresetsAnswer);
    static std::optional<QString> irCutFilter(const ONVIFXML &imagingSettingsAnswer);
    static QString velocity(const PTZAction &action, double speed);

private:
    ONVIFPTZ(std::unique_ptr<ONVIFClient> client, std::optional<Profile> profile, std::optional<Node> node,
             std::optional<QString> focusSource, std::optional<QString> dayNightSource);

    QCoro::Task<ONVIFXML> ptz(QString operation, QString inner);
    QCoro::Task<> focus(double amount);

    std::unique_ptr<ONVIFClient> m_client;
    std::optional<Profile> m_profile;
    std::optional<Node> m_node;
    std::optional<QString> m_focusSource;
    std::optional<QString> m_dayNightSource;
};

} // namespace daze

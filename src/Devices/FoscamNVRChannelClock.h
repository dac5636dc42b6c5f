#pragma once

#include "Model/CameraManaging.h"

#include <QString>

#include <QCoroTask>

namespace daze {

class Clock;
class SerialGate;

// The management client of a camera seen through a Foscam NVR: only its clock can be set, by the
// NVR forwarding the camera's clock commands to the channel. Everything else fails with
// notSupported (and overlay() gives none) at once, without touching the network.
//
// Every clock on every Foscam NVR is set through one process-wide gate: one control session at a
// time in the whole application, opened for that clock and closed (also after a failure) before
// the next one starts. The clock is written with the time at its own turn: the given date moved
// on by the wait at the gate and the session's opening.
//
// Forwarded texts carry the values as they are ("setSystemTime&timeZone=-3600&…"); the session's
// allowlist refuses anything outside letters, digits, "-", ".", ":" and "_" ("Query not
// allowed: …"). A forwarded answer whose own "result" is not 0 fails like the camera's CGI.
//
// A value; main thread (the session lives there). It holds no connection.
class FoscamNVRChannelClock : public CameraManaging
{
public:
    FoscamNVRChannelClock(QString host, quint16 apiPort, QString username, QString password, int channel,
                          Clock *clock = nullptr);

    CameraVendor vendor() const override { return CameraVendor::foscam; }
    quint16 apiPort() const override { return m_apiPort; }
    int channel() const { return m_channel; }

    QCoro::Task<DetectedCamera> detect() override;
    QCoro::Task<ClockSyncReport> syncClock(QDateTime date, QTimeZone timeZone) override;
    QCoro::Task<> rename(QString name) override;
    QCoro::Task<std::optional<OverlaySettings>> overlay() override;
    QCoro::Task<> setOverlay(OverlaySettings settings) override;

    // The forwarded text of one command: "name&k=v&k=v", or the name alone.
    static QString commandText(const QString &name, const QList<QPair<QString, QString>> &parameters);

    // The gate every Foscam NVR channel clock of the process waits at.
    static SerialGate &gate();

private:
    const QString m_host;
    const quint16 m_apiPort;
    const QString m_username;
    const QString m_password;
    const int m_channel;
    Clock *const m_clock;
};

} // namespace daze

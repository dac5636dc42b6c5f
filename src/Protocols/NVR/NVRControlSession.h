#pragma once

#include "Base/Clock.h"
#include "Base/Error.h"
#include "Model/OverlaySettings.h"
#include "Protocols/NVR/NVRControlCodec.h"
#include "Protocols/NVR/NVRControlQuerying.h"
#include "Protocols/NVR/NVRFrame.h"
#include "Protocols/NVR/NVRWire.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace daze {

class Cancellation;
class NVRLoginClient;

// A command session with one Foscam NVR, opened by one caller for one piece of camera-control
// work (PTZ, camera settings, a camera's clock, channel names, device details) and closed when
// done; never shared and never pooled.
//
// Two connections, each with its own key exchange: the control connection (login, queries, PTZ
// and setting commands, every answer, the heartbeat) and the CGI connection, bound to that login
// with the login's bind value, which carries commands the recorder forwards to the camera behind
// a channel (their answers come back on the control connection).
//
// Requests run one at a time (the control client keeps one receive); each waits at most 15 s for
// its answer, and gives up after 64 frames that are not it. Correlation numbers 36…255, then 36:
// query and ptz draw theirs on entry, before any check; forward after its checks. The heartbeat
// only sends, never reads, and ignores failures. close() sends nothing.
//
// Main thread. Keep the session alive while awaiting one of its operations; the caller closes
// it (also after a failure); deleting it closes it too.
class NVRControlSession : public QObject
{
    Q_OBJECT

public:
    // Every case has its sentence, shown by the callers' screens as it stands.
    class ControlError : public Error
    {
    public:
        enum class Kind {
            loginFailed,
            queryNotInAllowlist,
            renameNotApplied,
            forwardRejected,
            cgiLoginFailed,
            responseTimedOut,
            invalidSearchRange,
            invalidChannelName,
            overlayNotApplied,
            seriesExceededFrameLimit,
        };
        static ControlError loginFailed(std::int32_t code, QString context = {});
        static ControlError queryNotInAllowlist(const QString &command, QString context = {});
        static ControlError renameNotApplied(const QString &currentName, QString context = {});
        static ControlError forwardRejected(std::int32_t status, QString context = {});
        static ControlError cgiLoginFailed(QString context = {});
        static ControlError responseTimedOut(QString context = {});
        static ControlError invalidSearchRange(QString context = {});
        static ControlError invalidChannelName(QString context = {});
        static ControlError overlayNotApplied(QString context = {});
        static ControlError seriesExceededFrameLimit(QString context = {});

        Kind kind() const { return m_kind; }
        // The login code or forward status.
        std::int32_t code() const { return m_code; }
        // The refused command or the name still reported.
        const QString &text() const { return m_text; }

    private:
        ControlError(Kind kind, QString sentence, Retry retry, QString context, std::int32_t code = 0,
                     QString text = {});
        Kind m_kind;
        std::int32_t m_code;
        QString m_text;
    };

    // The time a request, or the bind, waits for its answer.
    static constexpr std::chrono::seconds kAnswerTimeout { 15 };
    static constexpr std::chrono::milliseconds kHeartbeatInterval { 300 };
    static constexpr qsizetype kForwardTextCapacity = 2048;

    // Both logins done (result 0, bind accepted by 0x904) and the heartbeat running. Failures:
    // the key exchange's (shortSessionKey after 6 attempts), the client's, loginResponseAbsent,
    // NVRLoginCodec's responseTooShort, ControlError loginFailed and cgiLoginFailed, and the
    // client's timedOut when the bind answer does not come within 15 s. A failed open leaves no
    // connection open.
    static QCoro::Task<std::unique_ptr<NVRControlSession>>
    open(QString host, quint16 port, QString username, QString password,
         NVRWire::OpenContext context = NVRWire::OpenContext::shared());

    ~NVRControlSession() override;

    // A read-only query (allowlisted). ControlError queryNotInAllowlist and responseTimedOut,
    // CodecError, the client's errors, CryptoError.
    QCoro::Task<NVRControlCodec::Response> query(QString command);
    // A PTZ or infrared command as the codec builds them; otherwise as query().
    QCoro::Task<NVRControlCodec::Response> ptz(QString command);
    // A forwarded clock or setting command for the camera behind `channel` (0-31).
    // ControlError queryNotInAllowlist, forwardRejected (status read signed) and
    // responseTimedOut; CodecError queryTooLong (2,048 bytes or more) and invalidXML (an answer
    // under 8 bytes or unreadable).
    QCoro::Task<NVRControlCodec::Response> forward(QString command, int channel);
    // query("getIPCList&chnnl=" + channel).
    QCoro::Task<NVRControlCodec::Response> cameraInfo(int channel);

    // Channel operations. Renaming and the on-screen display share one set command
    // ("setOSDSetting": the name and both switches together), so each reads the current values
    // first and reads the result back after. The set command draws its number after the read and
    // the build; its failures are QueryingError as they come (not ControlError), and its answer
    // is not judged.
    //
    // Renames the camera behind `channel` (0-31) and returns once getIPCList reports the new
    // name (canonically equivalent text counts), reading up to 10 times 1 s apart on the
    // session's clock. ControlError invalidChannelName (the name rule, or a switch in the
    // current settings other than "0" or "1") and renameNotApplied with the name still
    // reported; a failed read ends it with that read's failure; Cancelled when `cancellation`
    // is cancelled during a pause.
    QCoro::Task<> renameChannel(int channel, QString name,
                                std::shared_ptr<const Cancellation> cancellation = {});
    // The display switches ("1" is on, anything else or absent off); nothing when the answer's
    // result is not 0 or it holds neither switch.
    QCoro::Task<std::optional<OverlaySettings>> overlay(int channel);
    // Sets both switches, sending the current name back, and reads back once: overlayNotApplied
    // unless the read-back shows `wanted`; invalidChannelName when no usable name came.
    QCoro::Task<> setOverlay(OverlaySettings wanted, int channel);
    // The recorder's channel list (0x121 with 16 zero bytes; 0x526, 0x527, 0x528). `count` is the
    // recorder's number as it stands: whoever reads a channel per entry caps it first.
    QCoro::Task<NVRControlQuerying::SeriesSummary> enumerateCameras();

    static constexpr int kRenameVerificationReads = 10;
    static constexpr std::chrono::milliseconds kRenameVerificationInterval { 1000 };
    static constexpr std::uint16_t kChannelListStart = 0x526;
    static constexpr std::uint16_t kChannelListNode = 0x527;
    static constexpr std::uint16_t kChannelListEnd = 0x528;

    // The address the control connection reached: the recorder's own, a host name resolved.
    QHostAddress peerAddress() const;

    // Idempotent; cancels the heartbeat and closes the control, then the CGI connection.
    void close();
    bool isClosed() const { return m_closing; }

    // Building blocks for the channel operations (rename, on-screen display, channel list):
    std::uint8_t drawCorrelation();
    std::uint8_t nextCorrelation() const { return m_nextCorrelation; }
    // The request exchange on the control connection for a drawn number: the 1024-byte query
    // body under 0x11F, then the first 0x523 with that number. QueryingError responseTimedOut
    // (64 other frames or 15 s), CodecError, the client's errors, CryptoError.
    QCoro::Task<NVRControlCodec::Response> exchange(QString command, std::uint8_t correlation);
    // The next frame on the control connection, before `deadline` (the client's timedOut after).
    QCoro::Task<NVRFrame> receiveControl(MonotonicTime deadline);
    // Sends bytes on the control connection as they are.
    QCoro::Task<> sendControl(QByteArray bytes);
    const QByteArray &controlKey() const { return m_controlKey; }
    Clock &clock() const { return *m_clock; }

    // For tests.
    int heartbeatsSent() const { return m_heartbeatsSent; }

private:
    NVRControlSession(std::shared_ptr<NVRLoginClient> control, std::shared_ptr<NVRLoginClient> cgi,
                      QByteArray controlKey, QByteArray cgiKey, Clock *clock);

    static QCoro::Task<std::unique_ptr<NVRControlSession>> openOnce(const void *arguments);
    // The frame of `command` answering `correlation` on the control connection, skipping
    // others; none, with the reason for the log, after 15 s or 64 other frames.
    QCoro::Task<std::pair<std::optional<NVRFrame>, QString>> awaitControlAnswer(std::uint16_t command,
                                                                                std::uint8_t correlation);
    static QCoro::Task<> heartbeatLoop(QPointer<NVRControlSession> self,
                                       std::shared_ptr<NVRLoginClient> control,
                                       std::shared_ptr<Cancellation> stop, Clock *clock);
    void startHeartbeat();
    QCoro::Task<NVRControlCodec::Response> guardedExchange(QString command, std::uint8_t correlation);
    QString context(std::uint8_t correlation) const;
    // The set command of a rename or display change: number, allowlist, exchange.
    QCoro::Task<> sendSetCommand(QString command);
    // One request answered by a start, nodes and an end, read within 4,096 frames, each within
    // the answer time limit of the one before. ControlError responseTimedOut (a start that is not
    // 8 bytes, or silence) and seriesExceededFrameLimit; other failures as they come.
    QCoro::Task<NVRControlQuerying::SeriesSummary> series(std::uint16_t command, QByteArray body,
                                                          std::uint16_t startCommand,
                                                          std::uint16_t nodeCommand,
                                                          std::uint16_t endCommand);

    const std::shared_ptr<NVRLoginClient> m_control;
    const std::shared_ptr<NVRLoginClient> m_cgi;
    const QByteArray m_controlKey;
    const QByteArray m_cgiKey;
    Clock *const m_clock;
    std::shared_ptr<Cancellation> m_heartbeatStop;
    std::uint8_t m_nextCorrelation = NVRControlQuerying::kFirstCorrelation;
    bool m_closing = false;
    int m_heartbeatsSent = 0;
};

} // namespace daze

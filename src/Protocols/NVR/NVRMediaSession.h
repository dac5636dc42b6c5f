#pragma once

#include "Base/Error.h"
#include "Protocols/NVR/NVRControlLink.h"
#include "Protocols/NVR/NVRMediaCodec.h"
#include "Protocols/NVR/NVRWire.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <memory>

namespace daze {

class NVRLoginClient;

// One media connection to a Foscam NVR for one camera: it opens the camera's live video and
// then yields its media records one by one, and carries talk to that camera. It rides on a
// logged-in control connection, whose login answer gives the camera token and on which the
// recorder acknowledges the close.
//
// Main thread. Held by shared pointer: the live source's reader, its closing task and a talk
// channel may each hold it. One reading loop calls nextVideoFrame(); talk may send meanwhile
// (sends are safe from several coroutines; only the reader receives). close() may run while
// the reader waits: the wait then ends with notConnected.
class NVRMediaSession : public std::enable_shared_from_this<NVRMediaSession>
{
public:
    static constexpr std::chrono::seconds kOpenVideoTimeout { 15 };
    static constexpr std::chrono::seconds kCloseAckTimeout { 5 };

    // No sentence of its own: a screen shows the case name and the status it carries.
    class MediaError : public Error
    {
    public:
        enum class Kind { openVideoRejected, openVideoResponseAbsent, openVideoChannelMismatch };
        MediaError(Kind kind, std::int32_t status = 0, QString context = {});
        Kind kind() const { return m_kind; }
        std::int32_t status() const { return m_status; }

    private:
        Kind m_kind;
        std::int32_t m_status;
    };

    // Opens the camera's live video: the camera token from the control login answer, a new
    // media connection ("SVRPUSH_MEIDA" and its key exchange, the usual retry of a short key),
    // then the open-video exchange on channel cameraIndex + 4 (15 s for the answer). On
    // success the session holds the caller's reference of `control` and releases it in
    // close(); on failure the caller keeps it (and releases it). A failed open-video still
    // sends the close and waits up to 5 s for its acknowledgement before throwing.
    static QCoro::Task<std::shared_ptr<NVRMediaSession>> open(std::shared_ptr<NVRControlLink> control,
                                                              QString host, quint16 port, int cameraIndex,
                                                              std::uint32_t streamSelector,
                                                              NVRWire::OpenContext context);

    ~NVRMediaSession();

    // The next media record of the camera. Talk answers are logged and skipped, other
    // commands skipped. Throws the client's errors, aesFailed and the record parser's errors.
    QCoro::Task<NVRMediaCodec::VideoFrame> nextVideoFrame();

    // Talk: open does not wait for the answer (the reader logs it), and caps the connection's
    // operating-system send buffer, so audio the recorder does not take is seen at once.
    // sendTalk sends at most 960 bytes and returns once they have left for the network; it
    // throws timedOut when nothing left for `stallLimit`. closeTalk never throws.
    QCoro::Task<> openTalk();
    QCoro::Task<> sendTalk(QByteArray pcm, std::chrono::milliseconds stallLimit);
    QCoro::Task<> closeTalk();

    // Only the first call does anything: close request (failure ignored), up to 5 s for the
    // acknowledgement, close the connection, release the control connection.
    QCoro::Task<> close();

    int cameraIndex() const { return m_cameraIndex; }
    bool isClosing() const { return m_closing; }

private:
    struct OpenRequest;
    static QCoro::Task<std::shared_ptr<NVRMediaSession>> openOnce(const OpenRequest *request);

    NVRMediaSession(std::shared_ptr<NVRControlLink> control, NVRLoginClient *client, QByteArray key,
                    int cameraIndex);

    QCoro::Task<> openVideo(std::uint32_t streamSelector, std::uint32_t token);
    QCoro::Task<> send(std::uint16_t command, QByteArray body);
    QCoro::Task<> sendIndexOnly(std::uint16_t command);
    QCoro::Task<> shutDown(bool releaseControl);

    std::shared_ptr<NVRControlLink> m_control;
    NVRLoginClient *m_client; // owned; deleted later, after any waiting receive has ended
    QByteArray m_key; // the media session key; never logged
    int m_cameraIndex;
    bool m_closing = false;
};

} // namespace daze

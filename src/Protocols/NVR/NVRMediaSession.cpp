/*
 * Opens a per-camera media connection through a retry loop and runs the open-video exchange. It
 * then serves as a shared object that reads media records and sends talk audio, all through one
 * NVRLoginClient and the session key from its key exchange. open keeps an OpenRequest alive in its
 * own frame and gives each attempt a raw pointer to it. openOnce connects, builds the session and
 * runs openVideo; on failure it shuts down without releasing the control link. Every coroutine
 * member first takes shared_from_this, so the session outlives its own suspensions. shutDown,
 * guarded by m_closing, sends the close, waits for the acknowledgement on the control link, closes
 * the client and optionally releases the link.
 */
#include "Protocols/NVR/NVRMediaSession.h"

#include "Base/TalkLog.h"
#include "Model/TalkChannel.h"
#include "Protocols/NVR/NVRFrame.h"
#include "Protocols/NVR/NVRLog.h"
#include "Protocols/NVR/NVRLoginClient.h"
#include "Protocols/NVR/NVRMediaCodec.h"

#include <QPointer>
#include <QtEndian>

#include <functional>

namespace daze {

namespace {

QString mediaCaseText(NVRMediaSession::MediaError::Kind kind, std::int32_t status)
{
    switch (kind) {
    case NVRMediaSession::MediaError::Kind::openVideoRejected:
        // The status appears only in this case's text, for example openVideoRejected(-3).
        return QStringLiteral("openVideoRejected(%1)").arg(status);
    case NVRMediaSession::MediaError::Kind::openVideoResponseAbsent:
        return QStringLiteral("openVideoResponseAbsent");
    case NVRMediaSession::MediaError::Kind::openVideoChannelMismatch:
        return QStringLiteral("openVideoChannelMismatch");
    }
    return {};
}

std::uint8_t headerChannel(int cameraIndex)
{
    // Camera 0 goes out on header channel 4, and camera 31 on channel 35.
    return std::uint8_t(cameraIndex + 4);
}

} // namespace

NVRMediaSession::MediaError::MediaError(Kind kind, std::int32_t status, QString context)
    : Error(mediaCaseText(kind, status), Retry::worthRetrying, std::move(context))
    , m_kind(kind)
    , m_status(status)
{ }

// What one open works from, kept by the outer coroutine while the retry loop runs: the
// attempts get a plain pointer to it (see openWithRetry on what copied captures do).
struct NVRMediaSession::OpenRequest
{
    std::shared_ptr<NVRControlLink> control;
    QString host;
    quint16 port = 0;
    int cameraIndex = 0;
    std::uint32_t streamSelector = 0;
    NVRWire::OpenContext context;
};

NVRMediaSession::NVRMediaSession(std::shared_ptr<NVRControlLink> control, NVRLoginClient *client,
                                 QByteArray key, int cameraIndex)
    : m_control(std::move(control))
    , m_client(client)
    , m_key(std::move(key))
    , m_cameraIndex(cameraIndex)
{ }

NVRMediaSession::~NVRMediaSession()
{
    // Runs when the last shared owner lets go. It closes and schedules deletion of the client but
    // never releases m_control; only shutDown(true) does that.
    m_client->close();
    m_client->deleteLater();
}

QCoro::Task<std::shared_ptr<NVRMediaSession>>
NVRMediaSession::open(std::shared_ptr<NVRControlLink> control, QString host, quint16 port, int cameraIndex,
                      std::uint32_t streamSelector, NVRWire::OpenContext context)
{
    // The request lives on this coroutine's frame, which stays suspended at the co_await below
    // until the retry loop ends, so the raw pointer in the lambda stays valid for every attempt.
    const auto request = std::make_shared<OpenRequest>(
        OpenRequest { std::move(control), std::move(host), port, cameraIndex, streamSelector, context });
    const OpenRequest *plain = request.get();
    std::function<QCoro::Task<std::shared_ptr<NVRMediaSession>>()> attempt
        = [plain] { return openOnce(plain); };
    QCoro::Task<std::shared_ptr<NVRMediaSession>> opening
        = NVRWire::openWithRetry<std::shared_ptr<NVRMediaSession>>(context.clock, std::move(attempt));
    std::shared_ptr<NVRMediaSession> session = co_await std::move(opening);
    co_return session;
}

QCoro::Task<std::shared_ptr<NVRMediaSession>> NVRMediaSession::openOnce(const OpenRequest *request)
{
    // Taken before any connection exists, so if it throws, no client has been allocated yet.
    const std::uint32_t token = request->control->cameraToken(request->cameraIndex);
    auto *client = new NVRLoginClient(*request->context.clock);
    // The guard lets the failure path tell whether the client still exists before scheduling its
    // deletion.
    const QPointer<NVRLoginClient> guard(client);
    NVRWire::Exchanged exchanged;
    std::exception_ptr failure;
    try {
        QCoro::Task<NVRWire::Exchanged> exchanging = NVRWire::connectAndExchange(
            guard, request->host, request->port, QByteArray(NVRWire::kMediaMarker), request->context);
        exchanged = co_await std::move(exchanging);
    } catch (...) {
        failure = std::current_exception();
    }
    // The failure is handled outside the catch block, the same pattern as below, where co_await
    // cannot appear inside a handler.
    if (failure) {
        if (guard)
            guard->deleteLater();
        std::rethrow_exception(failure);
    }

    // From here the session owns the client, and its destructor closes and deletes it.
    std::shared_ptr<NVRMediaSession> session(
        new NVRMediaSession(request->control, client, exchanged.sessionKey, request->cameraIndex));
    try {
        QCoro::Task<> opening = session->openVideo(request->streamSelector, token);
        co_await std::move(opening);
    } catch (...) {
        failure = std::current_exception();
    }
    // shutDown(false) sends the close and waits for the acknowledgement but does not release
    // control, because on failure the caller still holds that reference.
    if (failure) {
        // The close goes out and is waited for; the control reference stays with the caller.
        QCoro::Task<> closing = session->shutDown(false);
        co_await std::move(closing);
        std::rethrow_exception(failure);
    }
    qCDebug(logNVR) << "media session open, camera" << request->cameraIndex << "selector"
                    << request->streamSelector;
    co_return session;
}

QCoro::Task<> NVRMediaSession::send(std::uint16_t command, QByteArray body)
{
    const auto self = shared_from_this();
    // Each message is sealed with this camera's header channel and the media session key.
    const QByteArray sealed = NVRFrame::seal(command, headerChannel(m_cameraIndex), body, m_key);
    QCoro::Task<> sending = m_client->send(sealed);
    co_await std::move(sending);
}

QCoro::Task<> NVRMediaSession::sendIndexOnly(std::uint16_t command)
{
    const auto self = shared_from_this();
    const QByteArray body = NVRMediaCodec::cameraIndexBody(std::uint32_t(m_cameraIndex));
    QCoro::Task<> sending = send(command, body);
    co_await std::move(sending);
}

QCoro::Task<> NVRMediaSession::openVideo(std::uint32_t streamSelector, std::uint32_t token)
{
    const auto self = shared_from_this();
    const QByteArray body = NVRMediaCodec::openVideoBody(std::uint32_t(m_cameraIndex), token, streamSelector);
    QCoro::Task<> sending = send(NVRCommand::openLiveVideo, body);
    co_await std::move(sending);
    // Waits at most kOpenVideoTimeout. Any command other than the answer, including a talk answer
    // or media record that arrives first, ends the open with openVideoResponseAbsent and status 0.
    const NVRFrame answer = co_await m_client->receiveFrame(kOpenVideoTimeout);
    const QString context = QStringLiteral("camera %1 on %2").arg(m_cameraIndex).arg(m_client->peer());
    if (answer.command != NVRCommand::openLiveVideoAnswer)
        throw MediaError(MediaError::Kind::openVideoResponseAbsent, 0,
                         context + QStringLiteral(", command 0x%1").arg(answer.command, 0, 16));
    const QByteArray payload = answer.openedPayload(m_key);
    // Eight bytes are needed: the signed status at 0-3 and the camera index the recorder opened at
    // 4-7.
    if (payload.size() < 8)
        throw NVRMediaCodec::AckError(
            NVRMediaCodec::AckError::Kind::responseTooShort,
            context + QStringLiteral(", open-video answer of %1 bytes").arg(payload.size()));
    const auto status = qFromLittleEndian<std::int32_t>(payload.constData());
    if (status != 0)
        throw MediaError(MediaError::Kind::openVideoRejected, status, context);
    const auto opened = qFromLittleEndian<std::uint32_t>(payload.constData() + 4);
    // A zero status for a different camera still fails, as a channel mismatch.
    if (opened != std::uint32_t(m_cameraIndex))
        throw MediaError(MediaError::Kind::openVideoChannelMismatch, 0,
                         context + QStringLiteral(", the NVR opened %1").arg(opened));
}

QCoro::Task<NVRMediaCodec::VideoFrame> NVRMediaSession::nextVideoFrame()
{
    const auto self = shared_from_this();
    for (;;) {
        // No timeout here: the loop waits until a frame arrives or the client throws, for example
        // after close().
        NVRFrame frame = co_await m_client->receiveFrame();
        if (frame.command == NVRMediaCodec::kTalkOpenAnswer
            || frame.command == NVRMediaCodec::kTalkCloseAnswer) {
            const QByteArray payload = frame.openedPayload(m_key);
            // A talk answer too short to hold its status is logged with "?" instead of a number.
            const QString status = payload.size() < 8
                ? QStringLiteral("?")
                : QString::number(qFromLittleEndian<std::int32_t>(payload.constData()));
            TalkLog::info(QStringLiteral("NVR camera %1: talk %2 answered %3")
                              .arg(m_cameraIndex)
                              .arg(frame.command == NVRMediaCodec::kTalkOpenAnswer ? QStringLiteral("open")
                                                                                   : QStringLiteral("close"))
                              .arg(status));
            continue;
        }
        // Any command other than a talk answer or a live media record is dropped, and the loop
        // waits again.
        if (frame.command == NVRCommand::liveMediaFrame)
            co_return NVRMediaCodec::parseVideoFrame(std::move(frame).openedPayload(m_key));
    }
}

QCoro::Task<> NVRMediaSession::openTalk()
{
    const auto self = shared_from_this();
    // 480 samples at 8 kHz in each talk message, each a frame header and the talk body.
    m_client->limitSendBuffer(TalkChannel::sendBufferBytes(
        8000.0 / 480, int(NVRFrame::kHeaderSize + NVRMediaCodec::kTalkBodySize)));
    QCoro::Task<> sending = sendIndexOnly(NVRCommand::talkOpen);
    co_await std::move(sending);
}

QCoro::Task<> NVRMediaSession::sendTalk(QByteArray pcm, std::chrono::milliseconds stallLimit)
{
    const auto self = shared_from_this();
    // PCM beyond 960 bytes is cut off by the codec, not rejected.
    const QByteArray body = NVRMediaCodec::talkDataBody(std::uint32_t(m_cameraIndex), pcm);
    QCoro::Task<> sending = send(NVRCommand::talkAudio, body);
    co_await std::move(sending);
    QCoro::Task<SocketDrain::Outcome> draining = m_client->drainWrites(stallLimit);
    // Drained returns. Stalled becomes timedOut. Closed leaves the switch and is reported as
    // connectionFailed.
    switch (co_await std::move(draining)) {
    case SocketDrain::Outcome::drained:
        co_return;
    case SocketDrain::Outcome::stalled:
        throw NVRConnectionError(NVRConnectionError::Kind::timedOut, QStringLiteral("talk audio not taken"),
                                 QStringLiteral("camera %1 on %2").arg(m_cameraIndex).arg(m_client->peer()));
    case SocketDrain::Outcome::closed:
        break;
    }
    throw NVRConnectionError(NVRConnectionError::Kind::connectionFailed,
                             QStringLiteral("the connection has ended"),
                             QStringLiteral("camera %1 on %2").arg(m_cameraIndex).arg(m_client->peer()));
}

QCoro::Task<> NVRMediaSession::closeTalk()
{
    const auto self = shared_from_this();
    // Any failure, including one from a connection that has already ended, is swallowed.
    try {
        QCoro::Task<> sending = sendIndexOnly(NVRCommand::talkClose);
        co_await std::move(sending);
    } catch (...) {
        // The talk ends on our side either way.
    }
}

QCoro::Task<> NVRMediaSession::close()
{
    const auto self = shared_from_this();
    QCoro::Task<> closing = shutDown(true);
    co_await std::move(closing);
}

QCoro::Task<> NVRMediaSession::shutDown(bool releaseControl)
{
    const auto self = shared_from_this();
    // A second call returns at once, even while the first is still waiting for the
    // acknowledgement.
    if (m_closing)
        co_return;
    m_closing = true;
    try {
        QCoro::Task<> sending = sendIndexOnly(NVRCommand::closeLiveVideo);
        co_await std::move(sending);
    } catch (...) {
        // The recorder may already be gone; the acknowledgement is still waited for.
    }
    // The local copy holds the control link across the wait below.
    const std::shared_ptr<NVRControlLink> control = m_control;
    QCoro::Task<> waiting = control->waitForCloseAcknowledgment(m_cameraIndex, kCloseAckTimeout);
    co_await std::move(waiting);
    m_client->close();
    // Only close() passes true; openOnce's failure path passes false, leaving the reference with
    // the caller.
    if (releaseControl)
        control->release();
}

} // namespace daze

/*
 * Opens and runs a control session. open retries openOnce through NVRWire::openWithRetry. Each
 * attempt connects the control connection, logs in, then connects the CGI connection and binds it
 * with the login's bind value, closing whatever it opened before rethrowing a failure. Each
 * request draws a correlation number, sends a sealed frame and waits on the control connection for
 * the answer carrying that number. ControlError gives every failure case its sentence and retry
 * judgement, while a heartbeat coroutine sends a header every 300 ms until close cancels it or the
 * session is deleted.
 */
#include "Protocols/NVR/NVRControlSession.h"

#include "Base/Cancellation.h"
#include "Protocols/NVR/NVRConnectionError.h"
#include "Protocols/NVR/NVRControlLogin.h"
#include "Protocols/NVR/NVRLog.h"
#include "Protocols/NVR/NVRLoginClient.h"
#include "Protocols/NVR/NVRLoginCodec.h"

#include <QPointer>

namespace daze {

using NVRControlQuerying::QueryingError;
using ControlError = NVRControlSession::ControlError;

namespace {

// The open arguments are bundled so that openWithRetry's lambda can hand each attempt one pointer
// to them.
struct OpenArguments
{
    QString host;
    quint16 port = 0;
    QString username;
    QString password;
    NVRWire::OpenContext context;
};

// The client is shared by the session, its heartbeat and in-flight requests; whichever holder lets
// go last closes it, and deleteLater defers the deletion to the event loop instead of deleting on
// the spot.
std::shared_ptr<NVRLoginClient> makeClient(Clock &clock)
{
    return std::shared_ptr<NVRLoginClient>(new NVRLoginClient(clock), [](NVRLoginClient *client) {
        client->close();
        client->deleteLater();
    });
}

} // namespace

// ---- errors ----

ControlError::ControlError(Kind kind, QString sentence, Retry retry, QString context, std::int32_t code,
                           QString text)
    : Error(std::move(sentence), retry, std::move(context))
    , m_kind(kind)
    , m_code(code)
    , m_text(std::move(text))
{ }

// A nonzero login result. Retrying with the same account is judged pointless, and the code shows
// both in the sentence and in code().
ControlError ControlError::loginFailed(std::int32_t code, QString context)
{
    return ControlError(Kind::loginFailed, QStringLiteral("The NVR rejected the login (%1).").arg(code),
                        Retry::pointless, std::move(context), code);
}

ControlError ControlError::queryNotInAllowlist(const QString &command, QString context)
{
    return ControlError(Kind::queryNotInAllowlist, QStringLiteral("Query not allowed: ") + command,
                        Retry::pointless, std::move(context), 0, command);
}

ControlError ControlError::renameNotApplied(const QString &currentName, QString context)
{
    return ControlError(Kind::renameNotApplied,
                        QStringLiteral("The NVR didn't accept the new name; the channel is still called “")
                            + currentName
                            + QStringLiteral("”. This camera may not support being renamed through the NVR."),
                        Retry::pointless, std::move(context), 0, currentName);
}

// The recorder's status goes into the sentence and code(); unlike a refused login, this is judged
// worth retrying.
ControlError ControlError::forwardRejected(std::int32_t status, QString context)
{
    return ControlError(
        Kind::forwardRejected,
        QStringLiteral("The NVR couldn't pass the command on to the camera (%1).").arg(status),
        Retry::worthRetrying, std::move(context), status);
}

ControlError ControlError::cgiLoginFailed(QString context)
{
    return ControlError(Kind::cgiLoginFailed, QStringLiteral("The NVR rejected the control connection."),
                        Retry::worthRetrying, std::move(context));
}

ControlError ControlError::responseTimedOut(QString context)
{
    return ControlError(Kind::responseTimedOut, QStringLiteral("The NVR didn't answer in time."),
                        Retry::worthRetrying, std::move(context));
}

ControlError ControlError::invalidSearchRange(QString context)
{
    return ControlError(Kind::invalidSearchRange, QStringLiteral("Invalid search range."), Retry::pointless,
                        std::move(context));
}

ControlError ControlError::invalidChannelName(QString context)
{
    return ControlError(Kind::invalidChannelName,
                        QStringLiteral("That name can't be sent to the NVR (avoid & = % + ? #)."),
                        Retry::pointless, std::move(context));
}

ControlError ControlError::overlayNotApplied(QString context)
{
    return ControlError(Kind::overlayNotApplied,
                        QStringLiteral("The NVR didn't change the on-screen display."), Retry::pointless,
                        std::move(context));
}

ControlError ControlError::seriesExceededFrameLimit(QString context)
{
    return ControlError(Kind::seriesExceededFrameLimit, QStringLiteral("The NVR's reply was too long."),
                        Retry::worthRetrying, std::move(context));
}

// ---- opening ----

QCoro::Task<std::unique_ptr<NVRControlSession>> NVRControlSession::open(QString host, quint16 port,
                                                                        QString username, QString password,
                                                                        NVRWire::OpenContext context)
{
    // The arguments live in this coroutine's frame, which stays alive across the co_await, so the
    // lambda's pointer stays valid for every attempt. openOnce copies them as its first step.
    const OpenArguments arguments { host, port, username, password, context };
    const OpenArguments *args = &arguments;
    co_return co_await NVRWire::openWithRetry<std::unique_ptr<NVRControlSession>>(
        context.clock, [args] { return openOnce(args); });
}

QCoro::Task<std::unique_ptr<NVRControlSession>> NVRControlSession::openOnce(const void *arguments)
{
    const OpenArguments args = *static_cast<const OpenArguments *>(arguments);
    Clock *clock = args.context.clock;
    auto control = makeClient(*clock);
    // The control connection comes first: its key exchange yields the key that seals the login and
    // every later control frame.
    const NVRWire::Exchanged controlExchange
        = co_await NVRWire::connectAndExchange(QPointer<NVRLoginClient>(control.get()), args.host, args.port,
                                               QByteArray(NVRWire::kControlMarker), args.context);
    std::shared_ptr<NVRLoginClient> cgi;
    QByteArray cgiKey;
    // Any failure from login through bind is held here, so that both connections can be closed
    // before it is rethrown.
    std::exception_ptr failure;
    try {
        const QByteArray loginBody = co_await NVRControlLogin::logIn(control, controlExchange.sessionKey,
                                                                     args.username, args.password);
        // Only the first 24 bytes of the answer go to the field reader. A result code other than 0
        // ends the attempt with loginFailed.
        const auto fields = NVRLoginCodec::loginResponseFields(loginBody.left(24));
        if (fields.resultCode != 0)
            throw ControlError::loginFailed(fields.resultCode,
                                            QStringLiteral("login on %1").arg(control->peer()));
        cgi = makeClient(*clock);
        const NVRWire::Exchanged cgiExchange
            = co_await NVRWire::connectAndExchange(QPointer<NVRLoginClient>(cgi.get()), args.host, args.port,
                                                   QByteArray(NVRWire::kCGIMarker), args.context);
        cgiKey = cgiExchange.sessionKey;
        QByteArray bind;
        // The bind value goes out as four bytes, least significant first: 0x11223344 becomes 44 33
        // 22 11.
        for (int i = 0; i < 4; ++i)
            bind.append(char((fields.cgiBindValue >> (8 * i)) & 0xFF));
        co_await cgi->send(NVRFrame::seal(NVRCommand::cgiBind, 0, bind, cgiKey));
        // The recorder's silence must not hold a control window's serial gate for ever.
        const NVRFrame answer = co_await cgi->receiveFrame(kAnswerTimeout);
        // Any other command answering the bind fails the attempt, and the context names that
        // command in hex.
        if (answer.command != NVRCommand::cgiBindAccepted)
            throw ControlError::cgiLoginFailed(
                QStringLiteral("bind on %1 answered with 0x%2").arg(cgi->peer()).arg(answer.command, 0, 16));
    } catch (...) {
        failure = std::current_exception();
    }
    // Closes the CGI connection if one was created, then the control connection, and passes the
    // failure on to openWithRetry.
    if (failure) {
        if (cgi)
            cgi->close();
        control->close();
        std::rethrow_exception(failure);
    }
    // The account stays out: a user name is half a credential, and logs get pasted into reports.
    qCInfo(logNVR).noquote() << "control session with" << control->peer() << "open";
    // The heartbeat starts only once the session exists, because the loop watches the session
    // through a QPointer.
    std::unique_ptr<NVRControlSession> session(
        new NVRControlSession(control, cgi, controlExchange.sessionKey, cgiKey, clock));
    session->startHeartbeat();
    co_return session;
}

NVRControlSession::NVRControlSession(std::shared_ptr<NVRLoginClient> control,
                                     std::shared_ptr<NVRLoginClient> cgi, QByteArray controlKey,
                                     QByteArray cgiKey, Clock *clock)
    : m_control(std::move(control))
    , m_cgi(std::move(cgi))
    , m_controlKey(std::move(controlKey))
    , m_cgiKey(std::move(cgiKey))
    , m_clock(clock)
    , m_heartbeatStop(std::make_shared<Cancellation>())
{ }

NVRControlSession::~NVRControlSession()
{
    // close is idempotent, so an earlier explicit close makes this a no-op.
    close();
}

// ---- heartbeat and closing ----

void NVRControlSession::startHeartbeat()
{
    // The loop is started and not awaited. It holds its own shared pointers to the client and the
    // stop flag, so neither goes away under it if the session is deleted.
    heartbeatLoop(QPointer(this), m_control, m_heartbeatStop, m_clock);
}

QCoro::Task<> NVRControlSession::heartbeatLoop(QPointer<NVRControlSession> self,
                                               std::shared_ptr<NVRLoginClient> control,
                                               std::shared_ptr<Cancellation> stop, Clock *clock)
{
    // Built once and resent as it stands; nothing is ever read back.
    const QByteArray header = NVRFrame::buildHeader(NVRCommand::heartbeat, 0, 0, true, false);
    while (!stop->isCancelled() && self) {
        bool sent = true;
        try {
            co_await control->send(header);
        } catch (...) {
            sent = false; // the next request finds out
        }
        // self is checked again because the session may have been deleted during the send.
        if (sent && self)
            ++self->m_heartbeatsSent;
        // The pause ends early when stop is cancelled, so the loop exits soon after close.
        co_await clock->sleepUnlessCancelled(kHeartbeatInterval, stop);
    }
}

QHostAddress NVRControlSession::peerAddress() const
{
    return m_control->peerAddress();
}

void NVRControlSession::close()
{
    // m_closing makes close idempotent and is what isClosed reports.
    if (m_closing)
        return;
    m_closing = true;
    m_heartbeatStop->cancel();
    m_control->close();
    m_cgi->close();
}

// ---- requests ----

std::uint8_t NVRControlSession::drawCorrelation()
{
    // Hands out the current number and advances it, so after 254 and 255 the next draws are 36 and
    // 37.
    const std::uint8_t c = m_nextCorrelation;
    m_nextCorrelation = NVRControlQuerying::nextCorrelation(c);
    return c;
}

QString NVRControlSession::context(std::uint8_t correlation) const
{
    return QStringLiteral("NVR %1, request %2").arg(m_control->peer()).arg(correlation);
}

QCoro::Task<> NVRControlSession::sendControl(QByteArray bytes)
{
    // Copying the shared pointer into the frame keeps the client alive through the send even if
    // the session is deleted meanwhile.
    const auto control = m_control;
    co_await control->send(std::move(bytes));
}

QCoro::Task<NVRFrame> NVRControlSession::receiveControl(MonotonicTime deadline)
{
    const auto control = m_control;
    // The time left is rounded up, so 0.4 ms becomes 1 ms rather than an immediate timeout. At or
    // past the deadline, it throws the client's timedOut without reading.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - m_clock->now());
    if (left.count() <= 0)
        throw NVRConnectionError(NVRConnectionError::Kind::timedOut, {},
                                 QStringLiteral("NVR ") + control->peer());
    co_return co_await control->receiveFrame(left);
}

QCoro::Task<NVRControlCodec::Response> NVRControlSession::exchange(QString command, std::uint8_t correlation)
{
    const QByteArray body = NVRControlCodec::queryBody(command);
    co_await sendControl(NVRFrame::seal(NVRCommand::cgiQuery, correlation, body, m_controlKey));
    // A missing answer becomes responseTimedOut, with the reason (": no answer in 15 s" or ": 64
    // other frames") appended to the context.
    const auto [frame, missed] = co_await awaitControlAnswer(NVRCommand::cgiQueryAnswer, correlation);
    if (!frame)
        throw QueryingError::responseTimedOut(context(correlation) + missed);
    try {
        // Parse failures get the request's context added and are rethrown as they are.
        co_return NVRControlCodec::parseResponse(frame->openedPayload(m_controlKey));
    } catch (Error &e) {
        e.addContext(context(correlation));
        throw;
    }
}

QCoro::Task<std::pair<std::optional<NVRFrame>, QString>>
NVRControlSession::awaitControlAnswer(std::uint16_t command, std::uint8_t correlation)
{
    // There is one deadline for the whole wait, so skipped frames do not extend the 15 s.
    const MonotonicTime deadline = m_clock->now() + kAnswerTimeout;
    // Frames for another request or of another command are dropped, not kept for their owner; each
    // one counts toward the 64.
    for (int dropped = 0; dropped < NVRControlQuerying::kSkippedFrameLimit; ++dropped) {
        std::optional<NVRFrame> frame;
        try {
            frame = co_await receiveControl(deadline);
        } catch (const NVRConnectionError &e) {
            // Only the client's timedOut means silence; other connection errors pass to the
            // caller.
            if (e.kind() != NVRConnectionError::Kind::timedOut)
                throw;
        }
        if (!frame)
            co_return std::pair { std::optional<NVRFrame>(), QStringLiteral(": no answer in 15 s") };
        if (frame->command == command && frame->channel == correlation)
            co_return std::pair { std::move(frame), QString() };
    }
    co_return std::pair { std::optional<NVRFrame>(), QStringLiteral(": 64 other frames") };
}

QCoro::Task<NVRControlCodec::Response> NVRControlSession::guardedExchange(QString command,
                                                                          std::uint8_t correlation)
{
    // The two QueryingError cases that query and ptz can meet become ControlError with the same
    // context; any other QueryingError passes unchanged.
    try {
        co_return co_await exchange(command, correlation);
    } catch (const QueryingError &e) {
        if (e.kind() == QueryingError::Kind::responseTimedOut)
            throw ControlError::responseTimedOut(e.context());
        if (e.kind() == QueryingError::Kind::queryNotInAllowlist)
            throw ControlError::queryNotInAllowlist(e.command(), e.context());
        throw;
    }
}

QCoro::Task<NVRControlCodec::Response> NVRControlSession::query(QString command)
{
    // The number is drawn before the allowlist check, so a refused command still uses one up, and
    // the refusal names it in its context.
    const std::uint8_t c = drawCorrelation();
    if (!NVRControlCodec::isReadOnlyQuery(command))
        throw ControlError::queryNotInAllowlist(command, context(c));
    co_return co_await guardedExchange(command, c);
}

QCoro::Task<NVRControlCodec::Response> NVRControlSession::ptz(QString command)
{
    const std::uint8_t c = drawCorrelation();
    if (!NVRControlCodec::isPTZCommand(command) && !NVRControlCodec::isSettingCommand(command))
        throw ControlError::queryNotInAllowlist(command, context(c));
    co_return co_await guardedExchange(command, c);
}

QCoro::Task<NVRControlCodec::Response> NVRControlSession::cameraInfo(int channel)
{
    co_return co_await query(QStringLiteral("getIPCList&chnnl=") + QString::number(channel));
}

QCoro::Task<NVRControlCodec::Response> NVRControlSession::forward(QString command, int channel)
{
    // Unlike query and ptz, the checks come first, so a refused command draws no number and its
    // context names only the peer.
    const bool allowed = NVRControlCodec::isForwardedClockCommand(command)
        || NVRControlCodec::isForwardedSettingCommand(command);
    if (!allowed || channel < 0 || channel > NVRControlCodec::kMaxChannel)
        throw ControlError::queryNotInAllowlist(command, QStringLiteral("NVR %1").arg(m_control->peer()));
    const std::uint8_t c = drawCorrelation();
    const QByteArray text = command.toUtf8();
    // The text must leave at least one zero byte in the 2048-byte field: 2047 bytes pass, 2048
    // fail.
    if (text.size() >= kForwardTextCapacity)
        throw NVRControlCodec::CodecError(NVRControlCodec::CodecError::Kind::queryTooLong,
                                          context(c) + QStringLiteral(": %1-byte forward").arg(text.size()));
    // The body is four zero bytes, the channel in byte 4 and three more zero bytes, followed by
    // the text zero-padded to 2048 bytes. For channel 3 with 100 bytes of text, that is 8 + 100 +
    // 1948 = 2056 bytes.
    QByteArray body(8, '\0');
    body[4] = char(channel);
    body += text;
    body.append(kForwardTextCapacity - text.size(), '\0');
    const auto cgi = m_cgi;
    // Sent on the CGI connection and sealed with its key, while the answer is opened with the
    // control key.
    co_await cgi->send(NVRFrame::seal(NVRCommand::forwardedCommand, c, body, m_cgiKey));

    // The answer comes back on the control connection.
    const auto [frame, missed] = co_await awaitControlAnswer(NVRCommand::forwardedCommandAnswer, c);
    if (!frame)
        throw ControlError::responseTimedOut(context(c) + missed);
    const QByteArray payload = frame->openedPayload(m_controlKey);
    // The answer starts with a four-byte little-endian status and must be at least 8 bytes long.
    if (payload.size() < 8)
        throw NVRControlCodec::CodecError(
            NVRControlCodec::CodecError::Kind::invalidXML,
            context(c) + QStringLiteral(": %1-byte forward answer").arg(payload.size()));
    // The status is read as signed, so the bytes FF FF FF FF give -1.
    const auto status = std::int32_t(NVRControlQuerying::littleEndianUInt32(payload, 0));
    if (status != 0)
        throw ControlError::forwardRejected(status, context(c));
    try {
        // The forwarded answer itself starts after the first 8 bytes.
        co_return NVRControlCodec::parseForwardedResponse(QByteArrayView(payload).sliced(8));
    } catch (Error &e) {
        e.addContext(context(c));
        throw;
    }
}

} // namespace daze

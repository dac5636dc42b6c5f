#include "Streaming/LumoraNVRTalk.h"

#include "Base/Cancellation.h"
#include "Base/Clock.h"
#include "Base/SignalWake.h"
#include "Base/TalkLog.h"
#include "Model/TalkError.h"
#include "Net/HTTPTransportError.h"
#include "Protocols/Lumora/LumoraNVRAPI.h"
#include "Protocols/Lumora/LumoraNVRError.h"
#include "Protocols/Lumora/LumoraTalkReady.h"
#include "Protocols/Lumora/LumoraTalkSocket.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <exception>

namespace daze {

namespace {

QString refusalText(int status)
{
    if (status == 409)
        return QStringLiteral("Someone is already talking through this camera.");
    return QStringLiteral("The NVR couldn't open talk to the camera (HTTP %1).").arg(status);
}

// What ended the wait for the server's first message.
struct FirstMessage
{
    enum class Kind { none, text, binary, socketEnded, timedOut };
    Kind kind = Kind::none;
    QByteArray text;
};

// Wakes the opening coroutine once something decided the wait.
class OpeningWake : public QObject
{
    Q_OBJECT
Q_SIGNALS:
    void settled();
};

QCoro::Task<> raceTimeout(Clock &clock, std::chrono::milliseconds limit, std::shared_ptr<Cancellation> stop,
                          std::shared_ptr<FirstMessage> outcome, QPointer<OpeningWake> wake)
{
    const bool passed = co_await clock.sleepUnlessCancelled(limit, stop);
    if (!passed || stop->isCancelled() || outcome->kind != FirstMessage::Kind::none)
        co_return;
    outcome->kind = FirstMessage::Kind::timedOut;
    if (wake)
        Q_EMIT wake->settled();
}

// A socket asked to close keeps going until its close frame is out and the server answered it
// (closed()), at most kCloseLinger; destroying it at once would abort the close frame unsent. A
// socket that is not open has nothing to say and goes at once.
constexpr std::chrono::seconds kCloseLinger { 5 };

void closeAndLetGo(std::unique_ptr<LumoraTalkSocket> socket)
{
    if (!socket)
        return;
    LumoraTalkSocket *raw = socket.release();
    if (!raw->isOpen()) {
        raw->close();
        raw->deleteLater();
        return;
    }
    QObject::connect(raw, &LumoraTalkSocket::closed, raw, &QObject::deleteLater);
    raw->close();
    // A deadline for the clean-up only, owned by the socket: it goes with it.
    QTimer::singleShot(kCloseLinger, raw, &QObject::deleteLater);
}

} // namespace

LumoraTalkRefusal::LumoraTalkRefusal(int status, QString context)
    : Error(refusalText(status), Retry::pointless, std::move(context))
    , m_status(status)
{ }

LumoraNVRTalk::LumoraNVRTalk(std::unique_ptr<LumoraTalkSocket> socket, double sampleRate, int chunkSamples,
                             Clock &clock)
    : m_socket(std::move(socket))
    , m_sampleRate(sampleRate)
    , m_chunkSamples(chunkSamples)
    , m_clock(clock)
{ }

LumoraNVRTalk::~LumoraNVRTalk()
{
    closeAndLetGo(std::move(m_socket));
}

QCoro::Task<std::shared_ptr<LumoraNVRTalk>> LumoraNVRTalk::open(CameraConfig camera,
                                                                std::optional<QString> token, Options options)
{
    const auto *channel = std::get_if<LumoraNVRChannel>(&camera.transport);
    if (!channel)
        throw TalkError::notConnected();
    if (token && token->isEmpty())
        token.reset();
    Clock &clock = options.clock ? *options.clock : Clock::system();
    const QString cameraID = channel->cameraID;
    const QString name = QStringLiteral("Lumora-NVR ") + camera.host + u' ' + cameraID;
    const LumoraNVRAPI api(camera.host, channel->httpsPort, std::move(token), channel->fingerprint);
    std::unique_ptr<LumoraTalkSocket> socket = api.talkSocket(cameraID);
    const QString context = QStringLiteral("talk ") + HTTPTransportError::safeAddress(socket->url());

    auto outcome = std::make_shared<FirstMessage>();
    auto wake = std::make_unique<OpeningWake>();
    QObject guard; // the connections below end with the wait
    auto settle = [outcome, wakePtr = wake.get()](FirstMessage::Kind kind, QByteArray text) {
        if (outcome->kind != FirstMessage::Kind::none)
            return;
        outcome->kind = kind;
        outcome->text = std::move(text);
        Q_EMIT wakePtr->settled();
    };
    QObject::connect(socket.get(), &LumoraTalkSocket::textReceived, &guard, [settle](const QString &message) {
        settle(FirstMessage::Kind::text, message.toUtf8());
    });
    QObject::connect(socket.get(), &LumoraTalkSocket::binaryReceived, &guard,
                     [settle](const QByteArray &) { settle(FirstMessage::Kind::binary, {}); });
    QObject::connect(socket.get(), &LumoraTalkSocket::closed, &guard,
                     [settle] { settle(FirstMessage::Kind::socketEnded, {}); });
    QObject::connect(socket.get(), &LumoraTalkSocket::failed, &guard,
                     [settle] { settle(FirstMessage::Kind::socketEnded, {}); });

    const auto stopTimer = std::make_shared<Cancellation>();
    raceTimeout(clock, kReadyTimeout, stopTimer, outcome, QPointer<OpeningWake>(wake.get()));
    socket->start();
    while (outcome->kind == FirstMessage::Kind::none)
        co_await SignalWake(wake.get(), &OpeningWake::settled);
    stopTimer->cancel();
    QObject::disconnect(socket.get(), nullptr, &guard, nullptr);

    if (outcome->kind == FirstMessage::Kind::text) {
        if (const std::optional<LumoraTalkReady> ready = LumoraTalkReady::parse(outcome->text)) {
            // Each chunk is one masked binary WebSocket message (at most a 14-byte head) in a
            // TLS record (at most 29 bytes of head and tag).
            socket->limitSendBuffer(sendBufferBytes(double(ready->sampleRate) / ready->chunkSamples,
                                                    ready->chunkSamples * 2 + 14 + 29));
            TalkLog::info(QStringLiteral("%1: talk open, %2 Hz in pieces of %3")
                              .arg(name)
                              .arg(ready->sampleRate)
                              .arg(ready->chunkSamples));
            co_return std::shared_ptr<LumoraNVRTalk>(
                new LumoraNVRTalk(std::move(socket), double(ready->sampleRate), ready->chunkSamples, clock));
        }
    }

    // Not ready: close first, then say why.
    const std::optional<int> status = socket->upgradeStatus();
    const std::optional<LumoraNVRError> socketFailure = socket->failure();
    const QUrl url = socket->url();
    closeAndLetGo(std::move(socket));
    if (status && *status != 101) {
        TalkLog::info(QStringLiteral("%1: talk refused, HTTP %2").arg(name).arg(*status));
        throw LumoraTalkRefusal(*status, context);
    }
    switch (outcome->kind) {
    case FirstMessage::Kind::text:
    case FirstMessage::Kind::binary:
        throw LumoraNVRError::malformedResponse(context + QStringLiteral(": first message is not ready"));
    case FirstMessage::Kind::timedOut:
        throw HTTPTransportError(HTTPTransportError::Kind::timedOut, QNetworkReply::TimeoutError, url);
    case FirstMessage::Kind::socketEnded:
    case FirstMessage::Kind::none:
        break;
    }
    if (socketFailure)
        throw *socketFailure;
    // Closed normally before saying anything.
    throw LumoraNVRError::malformedResponse(context + QStringLiteral(": closed before ready"));
}

QByteArray LumoraNVRTalk::pcmBytes(const std::vector<std::int16_t> &samples)
{
    QByteArray bytes(qsizetype(samples.size() * 2), Qt::Uninitialized);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto value = std::uint16_t(samples[i]);
        bytes[qsizetype(2 * i)] = char(value & 0xFF);
        bytes[qsizetype(2 * i + 1)] = char(value >> 8);
    }
    return bytes;
}

qint64 LumoraNVRTalk::pendingBytes() const
{
    return m_socket ? m_socket->bytesToWrite() : 0;
}

QCoro::Task<> LumoraNVRTalk::send(std::vector<std::int16_t> samples)
{
    if (m_ended)
        throw TalkError::notConnected();
    LumoraTalkSocket *socket = m_socket.get();
    const QString context = QStringLiteral("talk ") + HTTPTransportError::safeAddress(socket->url());
    if (!socket->sendBinary(pcmBytes(samples)))
        throw socket->failure().value_or(
            LumoraNVRError::unreachable(QStringLiteral("connection closed"), context));
    // Taken once every byte of it has left for the network: a server that stops reading holds
    // the talk here, never the socket minutes of audio.
    QCoro::Task<SocketDrain::Outcome> draining = socket->drainWrites(m_clock, kStallLimit);
    switch (co_await std::move(draining)) {
    case SocketDrain::Outcome::drained:
        co_return;
    case SocketDrain::Outcome::stalled:
        m_stalled = true;
        throw LumoraNVRError::unreachable(QStringLiteral("it stopped taking the talk audio"), context);
    case SocketDrain::Outcome::closed:
        break;
    }
    throw socket->failure().value_or(
        LumoraNVRError::unreachable(QStringLiteral("connection closed"), context));
}

QCoro::Task<> LumoraNVRTalk::end()
{
    if (m_ended)
        co_return;
    m_ended = true;
    // The socket lingers until the server has the close; later sends fail on m_ended.
    closeAndLetGo(std::move(m_socket));
    co_return;
}

} // namespace daze

#include "LumoraNVRTalk.moc"

/*
 * Opens, feeds and closes a microphone talk to one channel of a Reolink NVR, over a Baichuan
 * connection that belongs to the talk alone. open() logs in, sends the TalkConfig and takes the
 * next message number, which every later audio message carries. send() wraps each encoded chunk in
 * a ciphered message and waits for the socket to drain it. end() asks the NVR to stop and then
 * fails the connection. The stall flag that send() sets tells end() to skip the stop request.
 */
#include "Streaming/ReolinkTalk.h"

#include "Base/Clock.h"
#include "Base/TalkLog.h"
#include "Model/CameraManagementError.h"
#include "Protocols/Reolink/BaichuanConnection.h"
#include "Protocols/Reolink/BaichuanError.h"
#include "Protocols/Reolink/BaichuanRequest.h"
#include "Protocols/Reolink/ReolinkTalkAudio.h"

#include <exception>

namespace daze {

namespace {

constexpr std::uint32_t kTalkConfig = 201;
constexpr std::uint32_t kTalkAudio = 202;
constexpr std::uint32_t kTalkStop = 11;

// Only host, port and channel go into error texts, never the credentials.
QString contextOf(const BaichuanConnection &connection, int channel)
{
    return QStringLiteral("talk %1:%2 channel %3").arg(connection.host()).arg(connection.port()).arg(channel);
}

} // namespace

void ReolinkTalk::ConnectionDeleter::operator()(BaichuanConnection *connection) const
{
    // A waiting request may still be unwinding on this turn of the event loop.
    connection->deleteLater();
}

// The raw pointer moves from the plain unique_ptr into the member, whose deleter defers deletion
// to the event loop.
ReolinkTalk::ReolinkTalk(std::unique_ptr<BaichuanConnection> connection, int channel, std::uint32_t number)
    : m_connection(connection.release())
    , m_channel(channel)
    , m_number(number)
{ }

ReolinkTalk::~ReolinkTalk()
{
    // A talk destroyed without end() still fails its connection before the deleter frees it.
    if (m_connection)
        m_connection->fail(BaichuanError::closed());
}

QCoro::Task<std::shared_ptr<ReolinkTalk>> ReolinkTalk::open(QString host, QString username, QString password,
                                                            int channel, Options options)
{
    Clock &clock = options.clock ? *options.clock : Clock::system();
    // The connection is held with the deferring deleter from the start, so a throw or an abandoned
    // coroutine also frees it through deleteLater.
    std::unique_ptr<BaichuanConnection, ConnectionDeleter> connection(
        new BaichuanConnection(host, options.port, username, clock));
    const QString context = contextOf(*connection, channel);
    std::exception_ptr failure;
    std::uint32_t number = 0;
    try {
        co_await connection->connectAndLogin(std::move(password));
        const BaichuanFrame reply
            = co_await connection->request(kTalkConfig, BaichuanRequest::channelExtension(channel, false),
                                           BaichuanRequest::talkConfig(channel), kConfigTimeout);
        if (reply.status != 200)
            throw CameraManagementError::rejected(
                CameraVendor::reolink, QStringLiteral("TalkConfig: ") + QString::number(reply.status));
        // This is the talk's message number: it is taken once here and carried by every audio
        // message of the talk.
        number = connection->nextNumber();
    } catch (...) {
        failure = std::current_exception();
    }
    // fail() runs after the try block, so the caller gets the original exception only once the
    // connection is already closed with this talk's context.
    if (failure) {
        connection->fail(BaichuanError::closed(context));
        std::rethrow_exception(failure);
    }
    // The size of one chunk's message, as send() builds it from a block of silence.
    const std::optional<QByteArray> sample = BaichuanRequest::binaryMessage(
        kTalkAudio, number, connection->crypto() ? connection->crypto()->key : QByteArray(),
        BaichuanRequest::channelExtension(channel, true),
        BcMediaADPCM::packet(IMAADPCM::encodeBlock(std::vector<std::int16_t>(std::size_t(kChunkSamples)))));
    // The buffer is sized from the chunk rate, 16000 / 1025 ≈ 15.6 chunks per second, and from one
    // chunk's message size, or from 600 bytes when the sample message could not be built.
    connection->limitSendBuffer(
        sendBufferBytes(kSampleRate / kChunkSamples, sample ? int(sample->size()) : 600));
    TalkLog::info(QStringLiteral("Reolink %1 channel %2: talk open").arg(host).arg(channel));
    // The pointer is released into a plain unique_ptr only for the constructor, which hands it
    // straight back to a deferring deleter.
    std::unique_ptr<BaichuanConnection> owned(connection.release());
    co_return std::shared_ptr<ReolinkTalk>(new ReolinkTalk(std::move(owned), channel, number));
}

QCoro::Task<> ReolinkTalk::send(std::vector<std::int16_t> samples)
{
    const QByteArray packet = BcMediaADPCM::packet(IMAADPCM::encodeBlock(samples));
    BaichuanConnection &connection = *m_connection;
    // This is checked before the message is built: without a session key or an open socket the
    // chunk could not leave, and reporting it as sent would hide a dropped talk.
    if (!connection.crypto() || !connection.hasSocket() || !connection.isOpen())
        throw BaichuanError::closed(contextOf(connection, m_channel));
    const std::optional<QByteArray> message
        = BaichuanRequest::binaryMessage(kTalkAudio, m_number, connection.crypto()->key,
                                         BaichuanRequest::channelExtension(m_channel, true), packet);
    if (!message)
        throw BaichuanError::closed(contextOf(connection, m_channel) + QStringLiteral(": the cipher failed"));
    connection.send(*message);
    QCoro::Task<SocketDrain::Outcome> draining = connection.drainWrites(kStallLimit);
    switch (co_await std::move(draining)) {
    case SocketDrain::Outcome::drained:
        co_return;
    case SocketDrain::Outcome::stalled:
        // Remembered so that end() skips its stop request, which could not leave behind the same
        // untaken bytes.
        m_stalled = true;
        throw BaichuanError::timedOut(contextOf(connection, m_channel) + QStringLiteral(": audio not taken"));
    case SocketDrain::Outcome::closed:
        // A connection that closed while draining falls through to the closed error below.
        break;
    }
    throw BaichuanError::closed(contextOf(connection, m_channel));
}

QCoro::Task<> ReolinkTalk::end()
{
    BaichuanConnection *connection = m_connection.get();
    const QString context = contextOf(*connection, m_channel);
    // The stop request goes out only on a connection that has a key and a socket and has not
    // stalled; otherwise the talk just closes.
    if (connection->crypto() && connection->hasSocket() && !m_stalled) {
        try {
            co_await connection->request(kTalkStop, BaichuanRequest::channelExtension(m_channel, false),
                                         std::nullopt, kStopTimeout);
        } catch (...) {
            // The NVR ends the talk when the connection goes anyway.
        }
    }
    // The connection is failed in every case, so end() never throws and returns within
    // kStopTimeout.
    connection->fail(BaichuanError::closed(context));
    TalkLog::info(
        QStringLiteral("Reolink %1 channel %2: talk closed").arg(connection->host()).arg(m_channel));
}

} // namespace daze

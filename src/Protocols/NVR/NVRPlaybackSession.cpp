/*
 * Opens a playback connection to the recorder for a time range and a set of channels, then yields
 * the recorded video and audio records. It can drop non-key frames from the raw bytes before they
 * are parsed, sends playback control commands and tears down with a watchdog. open runs openOnce
 * inside the retry loop, passing a raw pointer to an OpenRequest kept in its own frame. openOnce
 * searches the range, takes the playback token, connects with the playback marker, requires
 * kRequiredVersion, retains the control connection and sends openPlayback. close sends the close
 * request under a watchdog, lets the peer close first, then releases the control connection,
 * balancing that retain. m_usedControlSelector, set by sendControl, picks the close request's
 * channel.
 */
#include "Protocols/NVR/NVRPlaybackSession.h"

#include "Base/Cancellation.h"
#include "Base/PlaybackLog.h"
#include "Protocols/NVR/NVRControlConnection.h"
#include "Protocols/NVR/NVRFrame.h"
#include "Protocols/NVR/NVRLoginClient.h"

#include <QPointer>
#include <QtEndian>

#include <cstring>
#include <functional>

namespace daze {

namespace {

void appendU32(QByteArray &body, std::uint32_t value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    body.append(bytes, 4);
}

QString secondsSince(const Clock &clock, MonotonicTime start)
{
    // Elapsed time in seconds with three decimals and an s suffix, for example 1.234s.
    return QString::number(std::chrono::duration<double>(clock.now() - start).count(), 'f', 3) + u's';
}

} // namespace

NVRPlaybackSession::PlaybackError::PlaybackError(Kind kind, std::uint8_t version, QString text,
                                                 QString context)
    : Error(std::move(text), Retry::worthRetrying, std::move(context))
    , m_kind(kind)
    , m_version(version)
{ }

NVRPlaybackSession::PlaybackError
NVRPlaybackSession::PlaybackError::unsupportedProtocolVersion(std::uint8_t version, QString context)
{
    return PlaybackError(Kind::unsupportedProtocolVersion, version,
                         QStringLiteral("unsupportedProtocolVersion(%1)").arg(version), std::move(context));
}

NVRPlaybackSession::PlaybackError NVRPlaybackSession::PlaybackError::openAckAbsent(QString context)
{
    return PlaybackError(Kind::openAckAbsent, 0, QStringLiteral("openAckAbsent"), std::move(context));
}

std::uint32_t NVRPlaybackSession::channelBitmask(const QSet<int> &channels)
{
    // Channels outside 0 to 31 are silently dropped, and an empty set gives 0. For example, {0, 3,
    // 40} gives bits 0 and 3: mask 9.
    std::uint32_t mask = 0;
    for (const int channel : channels) {
        if (channel >= 0 && channel <= 31)
            mask |= std::uint32_t(1) << channel;
    }
    return mask;
}

// What one open works from, kept by the outer coroutine while the retry loop runs; the attempts
// get a plain pointer to it.
struct NVRPlaybackSession::OpenRequest
{
    std::shared_ptr<NVRControlConnection> control;
    QSet<int> channels;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    NVRWire::OpenContext context;
};

NVRPlaybackSession::NVRPlaybackSession(std::shared_ptr<NVRControlConnection> control, NVRLoginClient *client,
                                       QByteArray key, QSet<int> channels, Clock *clock)
    : m_control(std::move(control))
    , m_client(client)
    , m_key(std::move(key))
    , m_channels(std::move(channels))
    , m_clock(clock)
{ }

NVRPlaybackSession::~NVRPlaybackSession()
{
    m_client->close();
    m_client->deleteLater();
}

QCoro::Task<std::shared_ptr<NVRPlaybackSession>>
NVRPlaybackSession::open(std::shared_ptr<NVRControlConnection> control, QSet<int> channels,
                         std::uint32_t rangeStart, std::uint32_t rangeEnd, NVRWire::OpenContext context)
{
    const auto request = std::make_shared<OpenRequest>(
        OpenRequest { std::move(control), std::move(channels), rangeStart, rangeEnd, context });
    const OpenRequest *plain = request.get();
    std::function<QCoro::Task<std::shared_ptr<NVRPlaybackSession>>()> attempt
        = [plain] { return openOnce(plain); };
    QCoro::Task<std::shared_ptr<NVRPlaybackSession>> opening
        = NVRWire::openWithRetry<std::shared_ptr<NVRPlaybackSession>>(context.clock, std::move(attempt));
    std::shared_ptr<NVRPlaybackSession> session = co_await std::move(opening);
    co_return session;
}

QCoro::Task<std::shared_ptr<NVRPlaybackSession>> NVRPlaybackSession::openOnce(const OpenRequest *request)
{
    // The local copy keeps the control connection alive across every suspension of this attempt.
    const std::shared_ptr<NVRControlConnection> control = request->control;
    // The recorder wants a search of the range before it plays it; the answer itself is unused.
    QCoro::Task<NVRControlConnection::SearchResult> searching = control->searchRecordings(
        request->start, request->end, request->channels, NVRControlConnection::kAllRecordings);
    // Only completion matters here; a throwing search ends the attempt before any client is
    // created.
    co_await std::move(searching);
    const std::uint32_t token = control->playbackToken();

    auto *client = new NVRLoginClient(*request->context.clock);
    const QPointer<NVRLoginClient> guard(client);
    NVRWire::Exchanged exchanged;
    std::exception_ptr failure;
    try {
        QCoro::Task<NVRWire::Exchanged> exchanging = NVRWire::connectAndExchange(
            guard, control->host(), control->port(), QByteArray(NVRWire::kPlaybackMarker), request->context);
        exchanged = co_await std::move(exchanging);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (guard)
            guard->deleteLater();
        std::rethrow_exception(failure);
    }
    // No session owns the client yet, so it is closed and scheduled for deletion here. The peer
    // text is read before the close.
    if (exchanged.version != kRequiredVersion) {
        const QString peer = client->peer();
        client->close();
        client->deleteLater();
        throw PlaybackError::unsupportedProtocolVersion(exchanged.version,
                                                        QStringLiteral("playback on ") + peer);
    }

    std::shared_ptr<NVRPlaybackSession> session(new NVRPlaybackSession(
        control, client, exchanged.sessionKey, request->channels, request->context.clock));
    // Retained before openPlayback, so close() on either path below releases exactly this
    // reference.
    control->retain();
    try {
        QCoro::Task<> requesting = session->openPlayback(token, request->start, request->end);
        co_await std::move(requesting);
    } catch (...) {
        failure = std::current_exception();
    }
    // close() here is the full close, including release, so a failed attempt leaves the control
    // connection's count as it found it.
    if (failure) {
        QCoro::Task<> closing = session->close();
        co_await std::move(closing);
        std::rethrow_exception(failure);
    }
    co_return session;
}

QCoro::Task<> NVRPlaybackSession::openPlayback(std::uint32_t token, std::uint32_t start, std::uint32_t end)
{
    const auto self = shared_from_this();
    QByteArray body;
    // The 24-byte body holds token, start, end, a zero word, the channel mask and a zero word,
    // sent on header channel 0.
    for (const std::uint32_t value : { token, start, end, 0u, channelBitmask(m_channels), 0u })
        appendU32(body, value);
    const QByteArray sealed = NVRFrame::seal(NVRCommand::openPlayback, 0, body, m_key);
    QCoro::Task<> sending = m_client->send(sealed);
    co_await std::move(sending);

    const QString context = QStringLiteral("playback on ") + m_client->peer();
    std::optional<NVRFrame> answer;
    try {
        QCoro::Task<NVRFrame> receiving = m_client->receiveFrame(kOpenAckTimeout);
        answer = co_await std::move(receiving);
    } catch (...) {
        // A silent, failed or closed connection is an absent acknowledgement alike.
    }
    // Only the command of the answer is checked; its payload is never opened.
    if (!answer)
        throw PlaybackError::openAckAbsent(context);
    if (answer->command != NVRCommand::openPlaybackAnswer)
        throw PlaybackError::openAckAbsent(context
                                           + QStringLiteral(", command 0x%1").arg(answer->command, 0, 16));
}

QCoro::Task<> NVRPlaybackSession::sendControl(std::uint16_t command, std::uint32_t value, std::uint32_t stime)
{
    const auto self = shared_from_this();
    // The flag is set before sending, so even a failed send makes close() use kControlChannel.
    m_usedControlSelector = true;
    QByteArray body;
    appendU32(body, value);
    appendU32(body, stime);
    const QByteArray sealed = NVRFrame::seal(command, kControlChannel, body, m_key);
    QCoro::Task<> sending = m_client->send(sealed);
    co_await std::move(sending);
}

QCoro::Task<NVRMediaCodec::VideoFrame> NVRPlaybackSession::nextVideoFrame()
{
    const auto self = shared_from_this();
    for (;;) {
        QCoro::Task<NVRFrame> receiving = m_client->receiveFrame();
        NVRFrame frame = co_await std::move(receiving);
        // Every command other than a recorded media record is dropped without parsing.
        if (frame.command != NVRCommand::recordedMediaFrame)
            continue;
        NVRMediaCodec::VideoFrame video
            = NVRMediaCodec::parseVideoFrame(std::move(frame).openedPayload(m_key));
        // Segment start and end markers carry no picture.
        if (video.frameType == 'S' || video.frameType == 'E')
            continue;
        // Audio records come back too; callers tell them apart by frameType.
        co_return video;
    }
}

void NVRPlaybackSession::setKeyFramesOnly(bool keyFramesOnly)
{
    // An unchanged setting returns early. m_skipping is shared with the filter, which keeps its
    // own pointer, so counters update even after the filter is replaced.
    if (m_skipping->keyFramesOnly == keyFramesOnly)
        return;
    m_skipping->keyFramesOnly = keyFramesOnly;
    if (!keyFramesOnly) {
        // Clears the filter installed below.
        m_client->setWanted({});
        return;
    }
    // At the top speeds nearly every record is a picture nobody decodes; told apart by the
    // record's own header, it costs no copy, no parse and no pacing step.
    m_client->setWanted([skipping = m_skipping](QByteArrayView wire) {
        const qsizetype at = NVRFrame::kHeaderSize;
        // The command is read little-endian from bytes 2-3 of the raw frame header; the media
        // record starts right after the header.
        const std::uint16_t command = std::uint16_t(std::uint8_t(wire[2]) | (std::uint8_t(wire[3]) << 8));
        // Recorded records are never encrypted; anything unexpected is left to the parser.
        if (command != NVRCommand::recordedMediaFrame || wire.size() < at + NVRMediaCodec::kRecordHeaderSize
            || std::memcmp(wire.data() + at, NVRMediaCodec::kMagic, 4) != 0 || wire[at + 6] == 'I')
            return true;
        ++skipping->passedOver;
        // Timestamp B of the record (offset 24). Zero values are ignored, so lastTimestamp keeps
        // the latest non-zero one.
        const std::uint64_t timestamp = qFromLittleEndian<std::uint64_t>(wire.data() + at + 24);
        if (timestamp != 0)
            skipping->lastTimestamp = timestamp;
        return false;
    });
}

bool NVRPlaybackSession::isReadAheadFull() const
{
    // Read-ahead counts as full exactly while the client has suspended reading.
    return m_client->isReadingSuspended();
}

void NVRPlaybackSession::limitReadAhead(qsizetype bytes)
{
    m_client->limitReadAhead(bytes);
}

QCoro::Task<> NVRPlaybackSession::close()
{
    const auto self = shared_from_this();
    // A second call only logs and returns, even while the first is still running.
    if (m_closing) {
        PlaybackLog::info(QStringLiteral("playback close: already closing"));
        co_return;
    }
    m_closing = true;
    PlaybackLog::info(QStringLiteral("playback close: begin"));
    const MonotonicTime started = m_clock->now();

    // Shared with the watchdog and cancelled once the send attempt ends, whether it succeeded or
    // failed, so the watchdog never closes the client after that.
    auto sent = std::make_shared<Cancellation>();
    // Started without being awaited; it holds its own reference to the session.
    closeWatchdog(self, sent);
    try {
        // The close goes on kControlChannel if sendControl ever ran, otherwise on channel 0, with
        // a 16-byte zero body.
        const QByteArray sealed = NVRFrame::seal(NVRCommand::closePlayback,
                                                 m_usedControlSelector ? kControlChannel : std::uint8_t(0),
                                                 QByteArray(16, '\0'), m_key);
        QCoro::Task<> sending = m_client->send(sealed);
        co_await std::move(sending);
        // The request must leave before the socket is closed, which would drop it.
        QCoro::Task<> writing = m_client->waitUntilWritten();
        co_await std::move(writing);
    } catch (const Error &error) {
        // The recorder may already be gone; the session ends on our side either way.
        PlaybackLog::info(QStringLiteral("playback close: the request did not go out: ") + error.logText());
    } catch (const std::exception &error) {
        PlaybackLog::info(QStringLiteral("playback close: the request did not go out: ")
                          + QString::fromUtf8(error.what()));
    } catch (...) {
        PlaybackLog::info(QStringLiteral("playback close: the request did not go out"));
    }
    // Reached on every path out of the try, so the watchdog is always stopped here.
    sent->cancel();

    // Closed at once, a socket with unread video resets the connection, and the recorder may
    // take the reset before it reads the request (and play on for nobody).
    m_client->closeAfterPeer(kCloseLinger);
    PlaybackLog::info(QStringLiteral("playback close: socket closed after ")
                      + secondsSince(*m_clock, started));
    // Balances the retain() in openOnce; on a second call the early return keeps it from running
    // twice.
    m_control->release();
    PlaybackLog::info(QStringLiteral("playback close: released control after ")
                      + secondsSince(*m_clock, started));
}

QCoro::Task<> NVRPlaybackSession::closeWatchdog(std::shared_ptr<NVRPlaybackSession> self,
                                                std::shared_ptr<Cancellation> sent)
{
    QCoro::Task<bool> sleeping = self->m_clock->sleepUnlessCancelled(kCloseSendLimit, sent);
    const bool expired = co_await std::move(sleeping);
    // Nothing happens unless the full sleep ran out and the send had still not finished.
    if (!expired || sent->isCancelled())
        co_return;
    PlaybackLog::info(QStringLiteral("playback close: send did not complete in 1s, cancelling socket"));
    // Closes the client beneath close()'s still-pending send.
    self->m_client->close();
}

} // namespace daze

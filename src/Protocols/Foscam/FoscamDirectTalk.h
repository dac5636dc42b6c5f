#pragma once

#include "Model/TalkChannel.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <memory>

class QTcpSocket;

namespace daze {

class Cancellation;
class Clock;
class FoscamTalkKeypair;

struct FoscamDirectTalkOptions
{
    Clock *clock = nullptr; // none: Clock::system()
    FoscamTalkKeypair *keypair = nullptr; // none: FoscamTalkKeypair::shared()
};

// Talk straight to a Foscam camera over its own protocol on the camera's HTTP port: a fixed
// "SERVERPUSH" request, an RSA key exchange in clear that yields an AES session key, an
// encrypted talk-open and its answer, then audio frames (8 kHz, 480 samples) until talk-close.
// The camera's crypto (RSA-512, AES-CBC with a zero IV) is weak; it is what the camera speaks.
//
// Secrets: the password goes only to the camera (inside the encrypted control bodies); no key,
// body or credential reaches a log line, and the session key is wiped at end().
//
// A QObject on the main thread, shared by reference (std::shared_ptr) between the talk
// controller and its send loop; its operations are serialised by that contract.
class FoscamDirectTalk final : public QObject, public TalkChannel
{
    Q_OBJECT

public:
    static constexpr double kSampleRate = 8000;
    static constexpr int kChunkSamples = 480;
    static constexpr std::chrono::milliseconds kConnectTimeout { 10'000 };
    // Each wait for bytes from the camera, and (in the handshake) how long a frame may wait for
    // the network without a byte leaving; audio and the talk-close wait kStallLimit.
    static constexpr std::chrono::milliseconds kReadTimeout { 8'000 };
    // How long end() waits for the camera to hang up after the talk-close.
    static constexpr std::chrono::milliseconds kCloseLinger { 1'000 };

    using Options = FoscamDirectTalkOptions;

    // Connects and runs the whole handshake; the channel is ready for send(). Every failure is
    // logged once with the host, leaves no connection behind and is thrown: the network's
    // (HTTPTransportError timedOut when the camera does not answer in time) or FoscamTalkError.
    static QCoro::Task<std::shared_ptr<FoscamDirectTalk>> open(QString host, quint16 port, QString username,
                                                               QString password, Options options = {});

    // Starts making the shared key pair in the background, so a later open() need not wait.
    static void prepare();

    ~FoscamDirectTalk() override;

    double sampleRate() const override { return kSampleRate; }
    int chunkSamples() const override { return kChunkSamples; }
    // One audio frame of the first 480 samples, returning once it has left for the network;
    // throws TalkError::notConnected after end(). A camera that hung up fails it with
    // connectionClosed; one that takes nothing for kStallLimit with the time-out, and every
    // later write at once with the same. Any other failure keeps the connection for the next.
    QCoro::Task<> send(std::vector<std::int16_t> samples) override;
    bool stalled() const override { return m_stalled; }
    // Sends talk-close and drops the connection, within kStallLimit and kCloseLinger; a second
    // call does nothing.
    QCoro::Task<> end() override;

    int sentChunks() const { return m_sentChunks; }
    int loudest() const { return m_loudest; }
    bool ended() const { return m_ended; }

Q_SIGNALS:
    // Something happened that a wait may be waiting for (bytes, written bytes, a state change,
    // a time-out).
    void poke();

private:
    FoscamDirectTalk(QString host, QString username, QString password, Clock &clock);

    QCoro::Task<> connect(QString host, quint16 port);
    QCoro::Task<> handshake(FoscamTalkKeypair &keypair);
    QCoro::Task<QByteArray> receiveExactly(int count);
    // Waits until the frame has left for the network; a stall fails this write and every later
    // one with the time-out.
    QCoro::Task<> write(QByteArray frame, std::chrono::milliseconds stallLimit = kReadTimeout);
    QCoro::Task<> sendEncrypted(std::uint32_t command, QByteArray body,
                                std::chrono::milliseconds stallLimit = kReadTimeout);
    // Starts a watchdog that pokes (and marks timedOut) after `limit` unless `done` is cancelled.
    void watch(std::chrono::milliseconds limit, std::shared_ptr<Cancellation> done);
    QCoro::Task<> watchdog(std::chrono::milliseconds limit, std::shared_ptr<Cancellation> done,
                           std::shared_ptr<bool> fired);
    void drain();
    void abort();
    QCoro::Task<> lingerUntilClosed();

    QString m_host;
    QString m_username;
    QString m_password;
    Clock &m_clock;
    QPointer<QTcpSocket> m_socket;
    QByteArray m_key;
    QByteArray m_buffer;
    std::shared_ptr<bool> m_timedOut;
    quint16 m_port = 0;
    bool m_open = false;
    bool m_stalled = false;
    int m_sentChunks = 0;
    int m_loudest = 0;
    bool m_ended = false;
};

} // namespace daze

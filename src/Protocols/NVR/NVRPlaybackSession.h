#pragma once

#include "Base/Error.h"
#include "Protocols/NVR/NVRMediaCodec.h"
#include "Protocols/NVR/NVRWire.h"

#include <QByteArray>
#include <QSet>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace daze {

class Cancellation;
class Clock;
class NVRControlConnection;
class NVRLoginClient;

// One playback connection to a Foscam NVR, carrying the recordings of several channels at once.
// Opened from a logged-in control connection (its playback token, host and port, its recording
// search); asks the recorder for one time range of the channels, may seek, yields the recorded
// video frames one by one and ends with a close request. Pause and rate are not the recorder's
// business: the playback multiplexer paces what it reads.
//
// Main thread. Held by shared pointer (the multiplexer's step, its stall watchdog and the close
// chain may each hold it). One reader calls nextVideoFrame(); close() may run while it waits,
// which then fails with notConnected.
class NVRPlaybackSession : public std::enable_shared_from_this<NVRPlaybackSession>
{
public:
    static constexpr std::chrono::seconds kOpenAckTimeout { 8 };
    static constexpr std::chrono::seconds kCloseSendLimit { 1 };
    // How long a closed session's connection still waits for the recorder to end its side.
    static constexpr std::chrono::seconds kCloseLinger { 5 };
    static constexpr std::uint16_t kSeekCommand = 0x10A;
    static constexpr std::uint8_t kControlChannel = 0x31;
    static constexpr std::uint8_t kRequiredVersion = 3;

    // No sentence of its own: a screen shows the case name, as "unsupportedProtocolVersion(4)".
    class PlaybackError : public Error
    {
    public:
        enum class Kind { unsupportedProtocolVersion, openAckAbsent };
        static PlaybackError unsupportedProtocolVersion(std::uint8_t version, QString context = {});
        static PlaybackError openAckAbsent(QString context = {});
        Kind kind() const { return m_kind; }
        std::uint8_t version() const { return m_version; }

    private:
        PlaybackError(Kind kind, std::uint8_t version, QString text, QString context);
        Kind m_kind;
        std::uint8_t m_version;
    };

    // Bit c for every channel c from 0 to 31; others set no bit.
    static std::uint32_t channelBitmask(const QSet<int> &channels);

    // Each attempt: a recording search of the range (its result unused), the playback token, a
    // new connection with the playback marker and its key exchange (version 3 only), then the
    // playback request, acknowledged within 8 s. A short session key starts the whole attempt
    // again (6 attempts, 250 ms apart). On success the session holds one reference on
    // `control`, given back by close(); a failed open leaves nothing open and nothing held.
    static QCoro::Task<std::shared_ptr<NVRPlaybackSession>>
    open(std::shared_ptr<NVRControlConnection> control, QSet<int> channels, std::uint32_t rangeStart,
         std::uint32_t rangeEnd, NVRWire::OpenContext context);

    ~NVRPlaybackSession();

    // One control message on channel 0x31 (the multiplexer only seeks: 0x10A, value 0, stime
    // the target). Marks the session as having used the control selector before it sends.
    QCoro::Task<> sendControl(std::uint16_t command, std::uint32_t value, std::uint32_t stime);
    // The next recorded video frame of any channel: other commands and the segment markers
    // "S" and "E" are skipped; audio ("A") records come out. Throws the client's errors and the
    // record parser's.
    QCoro::Task<NVRMediaCodec::VideoFrame> nextVideoFrame();
    // Only the first call does anything: the close request (given up after 1 s, when the socket
    // is closed under it), the connection ended after it (the recorder still sends while it has
    // not read the request; the socket lingers, reading and dropping that, up to kCloseLinger),
    // the control connection released. Never throws.
    QCoro::Task<> close();

    // Fast playback: recorded records other than key frames ("I") are passed over as they are
    // read, before any copy or parse, and never come out of nextVideoFrame(). Off: every record
    // comes out as described there.
    void setKeyFramesOnly(bool keyFramesOnly);
    bool keyFramesOnly() const { return m_skipping->keyFramesOnly; }
    // Records passed over so far, and the recorded time (timestamp B, non-zero) of the newest
    // of them since the last call: what a pacer measures the next key frame's jump from.
    std::uint64_t passedOver() const { return m_skipping->passedOver; }
    std::optional<std::uint64_t> takeLastPassedOver() { return std::exchange(m_skipping->lastTimestamp, {}); }

    const QSet<int> &channels() const { return m_channels; }
    bool usedControlSelector() const { return m_usedControlSelector; }
    bool isClosing() const { return m_closing; }
    // True once the client stopped reading because its read-ahead is full (for tests).
    bool isReadAheadFull() const;
    // See NVRLoginClient::limitReadAhead.
    void limitReadAhead(qsizetype bytes);

private:
    struct OpenRequest;
    // Shared with the client's wanted rule, which may outlive the session by a deleteLater().
    struct Skipping
    {
        bool keyFramesOnly = false;
        std::uint64_t passedOver = 0;
        std::optional<std::uint64_t> lastTimestamp;
    };
    static QCoro::Task<std::shared_ptr<NVRPlaybackSession>> openOnce(const OpenRequest *request);
    static QCoro::Task<> closeWatchdog(std::shared_ptr<NVRPlaybackSession> self,
                                       std::shared_ptr<Cancellation> sent);

    NVRPlaybackSession(std::shared_ptr<NVRControlConnection> control, NVRLoginClient *client, QByteArray key,
                       QSet<int> channels, Clock *clock);

    QCoro::Task<> openPlayback(std::uint32_t token, std::uint32_t start, std::uint32_t end);

    std::shared_ptr<NVRControlConnection> m_control;
    NVRLoginClient *m_client; // owned; deleted later, after any waiting receive has ended
    QByteArray m_key; // never logged
    QSet<int> m_channels;
    Clock *m_clock;
    bool m_usedControlSelector = false;
    bool m_closing = false;
    std::shared_ptr<Skipping> m_skipping = std::make_shared<Skipping>();
};

} // namespace daze

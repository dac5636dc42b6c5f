#pragma once

#include "Protocols/RTP/RTPPacket.h"
#include "Protocols/RTSP/RTSPResponse.h"

#include <QByteArray>
#include <QMutex>
#include <QStringView>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace daze {

class Clock;

// Maps the RTP timestamps of one recorded video stream (90 kHz) to the wall-clock time of the
// recording. A stream starts at the time its PLAY answer names (the anchor); RTCP sender
// reports (RFC 3550 section 6.4.1) refine that mapping when they agree with it, so a server
// whose report is plainly wrong cannot throw the position off. A plain value: its feed guards it.
struct LumoraPlaybackClock
{
    static constexpr double kTicksPerSecond = 90'000;
    // A sender report further than this from what the anchor predicts is not believed.
    static constexpr double kReportTolerance = 1.5;

    struct Report
    {
        double wall = 0;
        std::int64_t ticks = 0;
        bool operator==(const Report &) const = default;
    };

    std::optional<double> anchor;
    std::optional<std::int64_t> firstTicks;
    std::optional<std::int64_t> newestTicks;
    std::optional<std::uint32_t> lastTimestamp;
    std::int64_t ticks = 0;
    std::optional<Report> report;

    void reset(std::optional<double> newAnchor = std::nullopt);
    // Unwraps a 32-bit timestamp: the step from the previous one, read as a signed 32-bit
    // number, so small steps back count back and a wrap counts forward.
    void packet(std::uint32_t timestamp);
    // One RTCP packet; anything but a usable sender report is ignored.
    void senderReport(QByteArrayView bytes);
    // The wall-clock time of the latest packet, when the clock has a mapping.
    std::optional<double> latestTime() const;
    // The wall-clock time of the newest packet seen: never goes back when packets come out of
    // order (B-frames, a server's small step back).
    std::optional<double> newestTime() const;
    // The wall-clock time of a timestamp near the latest packet's (a picture decoded a little
    // after its packets arrived), when the clock has a mapping.
    std::optional<double> timeOf(std::uint32_t timestamp) const;
};

// Sits between one playback session's RTSP connection and the decode pipeline of its tile:
// decides which pipeline gets the video packets and whether each picture is shown, and keeps
// the clock of the running stream.
//
// Shared by the main thread (the session and engine) and the RTSP client's packet and
// response handlers; one mutex guards every field, and a pipeline is only ever called after
// the mutex is released, in the order the client delivered the packets, so a slow decode
// never holds up the position the main thread reads. The pipeline itself decodes on its own
// worker, never on the caller's thread.
//
// A PLAY cycle: expectPlay() hands over the pipeline for the coming stream; the PLAY answer
// (responseArrived) either switches to it (a "Range" with the stream's real start), keeps the
// running stream (the server answered "lumora-continued" to a speed change that allowed it),
// or drops it (any other answer); a 401 is left alone, since the client asks again with
// credentials and the real answer follows.
class LumoraPlaybackFeed
{
public:
    // What the tile source's makeRTPPipeline() gives: a packet and whether to show its picture.
    using PacketSink = std::function<void(const RTPPacket &packet, bool show)>;
    // What the pipeline calls with the RTP timestamp of each picture it decoded to show.
    using ShownReporter = std::function<void(std::uint32_t rtpTimestamp)>;

    explicit LumoraPlaybackFeed(Clock &clock);
    LumoraPlaybackFeed(const LumoraPlaybackFeed &) = delete;
    LumoraPlaybackFeed &operator=(const LumoraPlaybackFeed &) = delete;

    // A new connection: its video RTP arrives on `videoChannel`, RTCP on the next channel.
    void configure(std::uint8_t videoChannel);
    // Just before a PLAY. keepsStream: the running stream may go on (a speed change).
    void expectPlay(PacketSink sink, std::optional<double> showFrom, bool keepsStream);
    // Every interleaved packet of the connection.
    void packet(std::uint8_t channel, const QByteArray &bytes);
    // Every RTSP answer of the connection.
    void responseArrived(const RTSPResponse &response);
    // Cuts the feed off for good: no packet reaches a pipeline any more, and later PLAY cycles
    // change nothing. For a session that closes while its connection still runs.
    void detach();

    // For the pipeline of the next expectPlay(): a reporter of the pictures it shows. Once that
    // pipeline runs, the position is that of the newest picture shown rather than received: at
    // the fast speeds only key frames are shown, and the newest packet is up to a GOP ahead of
    // them. A reporter of an earlier pipeline changes nothing. Callable from any thread; holds
    // the feed weakly.
    static ShownReporter shownReporter(const std::shared_ptr<LumoraPlaybackFeed> &feed);

    // Seconds since 1970 of the newest picture (shown, when its pipeline reports them; received
    // otherwise), or showFrom while the stream has not reached it; nothing before the first
    // picture of a stream with a known start.
    std::optional<double> position() const;
    // Whether the server kept its running stream on the last answered PLAY.
    bool didContinue() const;
    bool isDetached() const;
    // Whole pictures shown since the last switch of pipeline.
    int frames() const;
    // Whether a picture has been shown since the last switch: waits for one at most `timeout`
    // on the feed's clock, until `giveUp` says so, or until the feed is detached (no picture
    // comes then); looks every 50 ms and never fails.
    QCoro::Task<bool> waitForFirstFrame(std::chrono::milliseconds timeout, std::function<bool()> giveUp = {});

    // The start of a "Range" answer value "clock=<start>-[<end>]", in seconds since 1970:
    // "20240610T061320Z" or "20240610T061318.480Z", in UTC. Nothing for any other form.
    static std::optional<double> clockStart(QStringView range);

private:
    Clock &m_clock;
    mutable QMutex m_lock;
    std::uint8_t m_videoChannel = 0;
    // Shared, so a packet takes the pipeline out under the lock by a reference count alone.
    std::shared_ptr<const PacketSink> m_pipeline;
    std::shared_ptr<const PacketSink> m_nextPipeline;
    std::optional<double> m_showFrom;
    std::optional<double> m_nextShowFrom;
    bool m_mayContinue = false;
    bool m_didContinue = false;
    bool m_detached = false;
    LumoraPlaybackClock m_streamClock;
    int m_frames = 0;
    // Each expectPlay() starts a cycle; reporters are bound to one.
    int m_cycle = 0;
    int m_reporterCycle = 0;
    int m_nextCycle = 0;
    bool m_nextReportsShown = false;
    int m_activeCycle = 0;
    bool m_activeReportsShown = false;
    std::optional<double> m_shownTime;

    void pictureShown(int cycle, std::uint32_t timestamp);
};

} // namespace daze

#pragma once

#include "Base/Clock.h"
#include "Protocols/Reolink/BaichuanCrypto.h"
#include "Protocols/Reolink/BaichuanFrame.h"
#include "Protocols/Reolink/BcMediaPacket.h"

#include <QByteArray>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace daze {

class Cancellation;

// Joins the BcMedia packets an NVR splits over several Baichuan frames. Only a packet's first
// piece starts with its tag; the rest are continuation bytes. A video header announces the
// packet's whole length (24 + extra + payload); the pieces are collected up to that length,
// which is bounded: a header announcing more than kLargestPacket is dropped, not collected.
// Pure, one per stream.
class BcMediaAssembler
{
public:
    static constexpr std::uint64_t kLargestPacket = 16 * 1024 * 1024;
    static constexpr qsizetype kVideoHeaderBytes = 16; // kind, codec, payload size, extra size

    // The packet these media bytes complete (parsed; nothing while more is due, or when the
    // bytes hold no packet the parser can read).
    std::optional<BcMediaPacket> push(const QByteArray &bytes);

    qsizetype pendingBytes() const { return m_pending.size(); }
    std::uint64_t expectedLength() const { return m_expected; }

private:
    std::optional<BcMediaPacket> parse(const QByteArray &bytes);
    void clear();

    QByteArray m_pending;
    std::uint64_t m_expected = 0;
};

// Gives video frames the instant of the recording they show. A key frame with a Unix time
// anchors the clock; frames after it add the distance of their free-running microsecond
// counter from the anchor's (modulo 2^32, so one wrap is bridged). Before the first anchor no
// frame has an instant.
class ReolinkFrameClock
{
public:
    // The frame's instant (seconds since 1970), re-anchoring on a frame that carries a time.
    std::optional<double> instant(const BcMediaPacket::Video &video);
    bool isAnchored() const { return m_anchored; }

private:
    double m_anchorInstant = 0;
    std::uint32_t m_anchorCounter = 0;
    bool m_anchored = false;
};

// One picture of a replay, ready for the decoder: its access unit and the instant it shows.
struct ReolinkReplayUnit
{
    QByteArray payload;
    bool isKeyframe = false;
    bool isHEVC = false;
    double instant = 0;
    // The instant of the last picture left out just before this one (key frames only).
    std::optional<double> skippedBefore;
};

// What one batch of a replay's frames held.
struct ReolinkReplayBatch
{
    std::vector<ReolinkReplayUnit> units;
    // The instant of the batch's last timed picture, kept or left out.
    std::optional<double> lastInstant;
};

// Turns a replay's Baichuan frames into timed pictures: deciphers the media bytes, joins the
// BcMedia packets and times them (BcMediaAssembler, ReolinkFrameClock). With key frames only,
// the other pictures are timed but their bytes are not kept. Pure, one per stream; the frames of
// one stream go through it in order, on whatever thread, one batch at a time.
class ReolinkReplayUnpacker
{
public:
    ReolinkReplayUnpacker(BaichuanSessionCrypto crypto, bool keyFramesOnly);

    ReolinkReplayBatch unpack(std::vector<BaichuanFrame> frames);

private:
    const BaichuanSessionCrypto m_crypto;
    const bool m_keyFramesOnly;
    BcMediaAssembler m_assembler;
    ReolinkFrameClock m_clock;
    std::optional<double> m_skipped;
};

// The pacing base the channels of one start share: each channel's stream begins when its own
// connection and replay are ready, and a channel that paced from its own first frame would stay
// that far behind the others for good: at 32x a tenth of a second is 3.2 s of recording, more
// than a group of pictures. Set by the first channel's first frame.
//
// It also holds the channels together while one of them stalls: a moved base makes the others
// wait only once the late picture has come, and until then they run on (a stall of 0.2 s at 32x
// is 6 s of recording). Each channel that paces on the base has a place: the recording instant
// of the picture it holds, or, while it waits for its next one, where that one is expected.
// No channel hands over a picture more than kAhead later than the place furthest behind.
struct ReolinkReplaySchedule
{
    // Half a group of pictures: at 32x a channel's next picture may come 30 ms after its time
    // (a batch gathered, deciphered on a worker) without holding the others up.
    static constexpr double kAhead = 1.0;
    // A channel that has had nothing to hand over for this long holds nobody back: a camera that
    // hangs without failing must not freeze the others until its connection gives up, and a
    // channel held back reads no frames, so a hold near the watchdog's silence limit would let a
    // healthy stream go. A longer stall is mended when its picture comes (the pacer's lateness).
    static constexpr std::chrono::milliseconds kLongestHold { 1000 };

    std::optional<MonotonicTime> wallBase;
    double mediaBase = 0;

    // Where a channel that begins at `now` asks the recorder from, `from` being where the start
    // asked for: once another channel plays, the shared position. A channel begins late when its
    // connection signs in anew (a download is stopped only by closing its connection), and its
    // first picture from `from` would come too late to fit the shared base.
    double startFor(double from, MonotonicTime now, int speed) const;

    int join();
    void leave(int place);
    // The channel at `place` holds the picture at `t`.
    void holds(int place, double t);
    // It handed its picture over at `now` and expects its next one at `next`.
    void waits(int place, double next, MonotonicTime now);
    // Whether the picture at `t` of the channel at `place` must wait for a channel behind it.
    bool holdsBack(int place, double t, MonotonicTime now) const;

private:
    struct Place
    {
        int id = 0;
        double at = 0;
        bool holding = false;
        MonotonicTime since;
    };
    Place *find(int place);

    std::vector<Place> m_places;
    int m_nextPlace = 0;
};

// Holds frames back so that recording time passes `speed` times as fast as the monotonic
// clock. The base is set on the first frame, and again when the recording jumps by more than
// kJump or the consumer is more than kLateness behind: lateness is never made up by hurrying.
// With a shared schedule, the first frame takes the schedule's base unless it is further ahead
// than kJump of recording (a gap: it paces from itself), and from then on follows that base as
// it moves; when such a channel is late, it moves the shared base, so the others wait for it
// instead of it staying behind them. A pacer whose frames come ahead of their time (a download)
// also keeps a place on the schedule while it paces on its base, and waits for the channels
// behind it (ReolinkReplaySchedule); with frames that come just in time that would hold every
// channel to the slowest one's every delay.
class ReolinkReplayPacer
{
public:
    static constexpr double kJump = 2.0;
    static constexpr double kLateness = 1.0;
    static constexpr std::chrono::milliseconds kSlice { 50 };
    // How often a picture held back for a channel behind looks again.
    static constexpr std::chrono::milliseconds kHoldLook { 5 };

    ReolinkReplayPacer(Clock &clock, int speed, std::shared_ptr<ReolinkReplaySchedule> schedule = {},
                       bool framesAhead = false);
    ReolinkReplayPacer(ReolinkReplayPacer &&) noexcept = default;
    ReolinkReplayPacer &operator=(ReolinkReplayPacer &&) = delete;
    ~ReolinkReplayPacer();

    // When the frame at recording instant `t` is due; moves the base as described. Pure but for
    // reading the clock.
    MonotonicTime deadline(double t);
    // deadline(t), then sleeps until it in slices of at most kSlice, looking at `cancellation`
    // after each; ends early when cancelled.
    QCoro::Task<> pace(double t, std::shared_ptr<const Cancellation> cancellation);
    // A frame at `t` went by unshown: the next one is a jump only when it is far from this one.
    void passed(double t);
    // Whether the picture at `t`, due now, waits for a channel behind it.
    bool heldBack(double t);
    // The picture at `t` was handed over; until the next one comes, the others expect it a
    // step as long as the last one further on.
    void handedOver(double t);
    // Holds the other channels back no more: the stream ended, failed or was stopped. Pacing
    // after it goes on without a place.
    void leave();
    // How late the last frame was when it moved the shared base; cleared by taking it.
    std::optional<double> takeLateness() { return std::exchange(m_lateness, std::nullopt); }

private:
    Clock &m_clock;
    double m_speed;
    MonotonicTime m_wallBase;
    double m_mediaBase = 0;
    double m_previous = 0;
    bool m_rebaseDue = true;
    bool m_firstPaced = true;
    std::shared_ptr<ReolinkReplaySchedule> m_schedule;
    bool m_onSchedule = false;
    std::optional<double> m_lateness;
    bool m_framesAhead = false;
    std::optional<int> m_place;
    bool m_left = false;
    std::optional<double> m_lastHanded;
    double m_step = 0;
};

} // namespace daze

/*
 * Turns a replay stream's Baichuan frames into timed video units and paces their hand-over in
 * wall-clock time, optionally keeping several channels in step. BcMediaAssembler joins media
 * packets split across frames. ReolinkFrameClock gives each video packet an instant, either from
 * its own unix time or from the microsecond counter since the last packet that had one.
 * ReolinkReplayUnpacker runs crypto, assembler and clock for each frame. ReolinkReplayPacer
 * computes each unit's deadline from a wall/media base pair. A shared ReolinkReplaySchedule holds
 * a common base and the positions of joined channels, so a channel that runs ahead waits for those
 * behind.
 */
#include "Protocols/Reolink/ReolinkReplayTiming.h"

#include "Base/Cancellation.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace daze {

// ---- assembler ----

void BcMediaAssembler::clear()
{
    m_pending.clear();
    m_expected = 0;
}

std::optional<BcMediaPacket> BcMediaAssembler::parse(const QByteArray &bytes)
{
    // Any pending partial packet is dropped before parsing, so no later continuation bytes are
    // appended to it.
    clear();
    return BcMediaParser::parse(bytes);
}

std::optional<BcMediaPacket> BcMediaAssembler::push(const QByteArray &bytes)
{
    if (bytes.size() >= 4) {
        const QByteArray tag = bytes.first(4);
        // A video tag always starts a new packet and discards a pending one. The expected total is
        // 24 plus the u32 sizes at offsets 12 and 8. For example, sizes of 1000 and 4 give 1028,
        // so a 600-byte frame is kept until 428 more bytes arrive.
        if (tag == "00dc" || tag == "01dc") {
            clear();
            if (bytes.size() < kVideoHeaderBytes)
                return parse(bytes);
            // 64 bits: two u32 sizes plus the header cannot overflow here.
            const std::uint64_t total = 24 + std::uint64_t(BcMediaParser::u32(bytes, 12))
                + std::uint64_t(BcMediaParser::u32(bytes, 8));
            // An oversized packet is dropped; m_expected is already 0 after clear(), so its
            // following bytes are dropped too.
            if (total > kLargestPacket)
                return std::nullopt;
            if (std::uint64_t(bytes.size()) < total) {
                m_pending = bytes;
                m_expected = total;
                return std::nullopt;
            }
            return parse(bytes);
        }
        // These tags are parsed alone, with no continuation.
        if (tag == "1001" || tag.endsWith("wb"))
            return parse(bytes);
    }
    // Continuation bytes.
    if (m_expected == 0)
        return std::nullopt;
    m_pending.append(bytes);
    if (std::uint64_t(m_pending.size()) < m_expected)
        return std::nullopt;
    // Takes the buffer and leaves m_pending empty; parse() then also resets m_expected.
    const QByteArray whole = std::exchange(m_pending, {});
    return parse(whole);
}

// ---- frame clock ----

std::optional<double> ReolinkFrameClock::instant(const BcMediaPacket::Video &video)
{
    // Every packet carrying a unix time re-anchors the clock, so counter drift never builds up
    // past the next such packet.
    if (video.unixTime) {
        m_anchorInstant = double(*video.unixTime);
        m_anchorCounter = video.microseconds;
        m_anchored = true;
        return m_anchorInstant;
    }
    // Before the first packet with a unix time there is no instant, and the unpacker drops those
    // packets.
    if (!m_anchored)
        return std::nullopt;
    // Unsigned subtraction survives a wrap of the counter. An anchor at counter 4294967000 and a
    // later counter of 296 give a distance of 592, so the instant is the anchor plus 0.000592 s.
    const std::uint32_t distance = video.microseconds - m_anchorCounter; // modulo 2^32
    return m_anchorInstant + double(distance) / 1'000'000.0;
}

// ---- unpacker ----

ReolinkReplayUnpacker::ReolinkReplayUnpacker(BaichuanSessionCrypto crypto, bool keyFramesOnly)
    : m_crypto(std::move(crypto))
    , m_keyFramesOnly(keyFramesOnly)
{ }

ReolinkReplayBatch ReolinkReplayUnpacker::unpack(std::vector<BaichuanFrame> frames)
{
    ReolinkReplayBatch batch;
    // A frame is skipped at the first step that yields nothing: no media bytes, an incomplete or
    // non-video packet, or no instant yet.
    for (const BaichuanFrame &frame : frames) {
        const std::optional<QByteArray> media = m_crypto.mediaBytes(frame);
        if (!media)
            continue;
        std::optional<BcMediaPacket> packet = m_assembler.push(*media);
        if (!packet)
            continue;
        auto *video = std::get_if<BcMediaPacket::Video>(&packet->value);
        if (!video)
            continue;
        const std::optional<double> instant = m_clock.instant(*video);
        if (!instant)
            continue;
        // lastInstant advances even for skipped non-key frames, so the batch reports how far the
        // stream has got.
        batch.lastInstant = *instant;
        if (m_keyFramesOnly && !video->isKeyframe) {
            m_skipped = *instant;
            continue;
        }
        // The latest skipped instant rides on the next emitted unit and is then cleared.
        batch.units.push_back(ReolinkReplayUnit { std::move(video->payload), video->isKeyframe, video->isHEVC,
                                                  *instant, std::exchange(m_skipped, std::nullopt) });
    }
    return batch;
}

// ---- pacer ----

double ReolinkReplaySchedule::startFor(double from, MonotonicTime now, int speed) const
{
    if (!wallBase)
        return from;
    const double elapsed = std::chrono::duration<double>(now - *wallBase).count();
    return std::max(from, mediaBase + elapsed * std::max(1, speed));
}

int ReolinkReplaySchedule::join()
{
    // Ids come from an increasing counter. A new place starts at the current mediaBase, not
    // holding, with a default `since`.
    const int id = m_nextPlace++;
    m_places.push_back(Place { id, mediaBase, false, MonotonicTime {} });
    return id;
}

void ReolinkReplaySchedule::leave(int place)
{
    std::erase_if(m_places, [place](const Place &p) { return p.id == place; });
}

ReolinkReplaySchedule::Place *ReolinkReplaySchedule::find(int place)
{
    const auto found
        = std::find_if(m_places.begin(), m_places.end(), [place](const Place &p) { return p.id == place; });
    return found == m_places.end() ? nullptr : &*found;
}

void ReolinkReplaySchedule::holds(int place, double t)
{
    if (Place *p = find(place)) {
        p->at = t;
        p->holding = true;
    }
}

void ReolinkReplaySchedule::waits(int place, double next, MonotonicTime now)
{
    if (Place *p = find(place)) {
        p->at = next;
        p->holding = false;
        p->since = now;
    }
}

// Another place holds this one back when t is more than kAhead past that place's position, and
// that place is either holding or has been waiting less than kLongestHold. The caller's own place
// is ignored.
bool ReolinkReplaySchedule::holdsBack(int place, double t, MonotonicTime now) const
{
    return std::any_of(m_places.cbegin(), m_places.cend(), [&](const Place &p) {
        if (p.id == place || t <= p.at + kAhead)
            return false;
        return p.holding || now - p.since < kLongestHold;
    });
}

// Speeds below 1 are raised to 1, and the channel's own wall base starts at construction.
ReolinkReplayPacer::ReolinkReplayPacer(Clock &clock, int speed,
                                       std::shared_ptr<ReolinkReplaySchedule> schedule, bool framesAhead)
    : m_clock(clock)
    , m_speed(std::max(1, speed))
    , m_wallBase(clock.now())
    , m_schedule(std::move(schedule))
    , m_framesAhead(framesAhead)
{ }

ReolinkReplayPacer::~ReolinkReplayPacer()
{
    leave();
}

void ReolinkReplayPacer::leave()
{
    // m_left stops deadline() from joining the schedule again after leaving.
    m_left = true;
    if (m_schedule && m_place)
        m_schedule->leave(*m_place);
    m_place.reset();
}

bool ReolinkReplayPacer::heldBack(double t)
{
    return m_schedule && m_place && m_schedule->holdsBack(*m_place, t, m_clock.now());
}

// The step is the gap between consecutive handed instants, capped at kJump, and it is kept when t
// does not advance. The place then announces t + step as the next expected position.
void ReolinkReplayPacer::handedOver(double t)
{
    if (m_lastHanded && t > *m_lastHanded)
        m_step = std::min(t - *m_lastHanded, kJump);
    m_lastHanded = t;
    if (m_schedule && m_place)
        m_schedule->waits(*m_place, t + m_step, m_clock.now());
}

MonotonicTime ReolinkReplayPacer::deadline(double t)
{
    using Seconds = std::chrono::duration<double>;
    // After the first deadline, a move of more than kJump from the previous instant counts as a
    // jump and takes the channel off the shared schedule.
    const bool jumps = !m_firstPaced && std::abs(t - m_previous) > kJump;
    const MonotonicTime now = m_clock.now();
    if (jumps)
        m_onSchedule = false;
    if (m_schedule && m_schedule->wallBase && !jumps) {
        // A channel rejoins the shared base only when t falls due no more than kJump / speed after
        // the shared time elapsed so far.
        if (m_rebaseDue) {
            const double elapsed = Seconds(now - *m_schedule->wallBase).count();
            const double due = (t - m_schedule->mediaBase) / m_speed;
            if (due - elapsed <= kJump / m_speed) {
                m_onSchedule = true;
                m_rebaseDue = false;
            }
        }
        // Read every time: another channel may have moved it.
        if (m_onSchedule) {
            m_wallBase = *m_schedule->wallBase;
            m_mediaBase = m_schedule->mediaBase;
        }
    }
    // Due and elapsed are measured from this channel's own base, which is the shared one while on
    // schedule.
    const double elapsed = Seconds(now - m_wallBase).count();
    double due = (t - m_mediaBase) / m_speed;
    // A rebase happens when one is due, on a jump, or when the channel is late by more than
    // kLateness. For example, at speed 4 with a media base of 100, t = 108 is due 2 s in; at 3.6 s
    // elapsed, the channel is 1.6 s late.
    if (m_rebaseDue || jumps || elapsed - due > kLateness) {
        if (m_schedule && (!m_schedule->wallBase || m_onSchedule)) {
            // A late channel moves the shared base and the others wait for it: rebasing only
            // itself would leave it that far behind them for good (1.5 s at 16x is 24 s).
            if (m_schedule->wallBase)
                m_lateness = elapsed - due;
            m_schedule->wallBase = now;
            m_schedule->mediaBase = t;
            m_onSchedule = true;
        }
        m_wallBase = now;
        m_mediaBase = t;
        // After a rebase, the deadline is now.
        due = 0;
    }
    m_previous = t;
    m_rebaseDue = false;
    m_firstPaced = false;
    // A channel joins only while on the shared base and leaves as soon as it paces from its own.
    // Its place then holds at t until handedOver() reports where it goes next.
    if (m_schedule && m_framesAhead && !m_left) {
        // Only a channel on the shared base is in step with the others; one that paces from
        // itself (a gap in its recording) is not waited for.
        if (m_onSchedule && !m_place)
            m_place = m_schedule->join();
        else if (!m_onSchedule && m_place)
            m_schedule->leave(*std::exchange(m_place, std::nullopt));
        if (m_place)
            m_schedule->holds(*m_place, t);
    }
    // The due seconds are converted to the clock's duration and added to the wall base to give the
    // deadline.
    return m_wallBase + std::chrono::duration_cast<MonotonicClock::duration>(Seconds(due));
}

void ReolinkReplayPacer::passed(double t)
{
    // Once pacing has begun, units passed without pacing still move m_previous, so the next jump
    // test measures from them.
    if (!m_firstPaced)
        m_previous = t;
}

QCoro::Task<> ReolinkReplayPacer::pace(double t, std::shared_ptr<const Cancellation> cancellation)
{
    // Sleeps come in slices of at most kSlice, so a cancellation is seen between them. While held
    // back, the loop polls every kHoldLook.
    MonotonicTime until = deadline(t);
    Clock &clock = m_clock;
    bool waited = false;
    while (!cancellation->isCancelled()) {
        const MonotonicTime now = clock.now();
        if (now < until) {
            // Rounding up keeps a sleep from ending just before the deadline and looping on a
            // zero-length wait.
            const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(until - now);
            co_await clock.sleepUnlessCancelled(std::min<std::chrono::milliseconds>(remaining, kSlice),
                                                cancellation);
            continue;
        }
        if (heldBack(t)) {
            waited = true;
            co_await clock.sleepUnlessCancelled(kHoldLook, cancellation);
            continue;
        }
        if (!waited)
            break;
        // The channel waited for came late and may have moved the base: due again from it.
        waited = false;
        until = deadline(t);
    }
    // A cancelled pace does not announce a hand-over, so the schedule keeps the channel's last
    // position.
    if (!cancellation->isCancelled())
        handedOver(t);
}

} // namespace daze

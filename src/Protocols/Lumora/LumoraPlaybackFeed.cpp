/*
 * Turns the RTP packets of a played-back recording into wall-clock times and hands them to a
 * pipeline. LumoraPlaybackClock unwraps 32-bit RTP timestamps into a running tick count. It
 * converts ticks to seconds from an RTCP sender report when one fits, otherwise from the start an
 * RTSP response's Range gave. LumoraPlaybackFeed, guarded by one mutex, runs each play cycle:
 * expectPlay stages a sink, and responseArrived promotes it on a 200 whose Range carries a clock
 * start, or keeps the running stream when the server says it continued. packet routes the video
 * and report channels; pictureShown and position report the playhead. detach ends everything for
 * good.
 */
#include "Protocols/Lumora/LumoraPlaybackFeed.h"

#include "Base/Clock.h"

#include <QDate>
#include <QDateTime>
#include <QMutexLocker>
#include <QTime>
#include <QTimeZone>

#include <cmath>

namespace daze {

using namespace std::chrono_literals;

namespace {

// RFC 3550 section 4: NTP time counts from 1900, Unix time from 1970.
constexpr double kNTPToUnixSeconds = 2'208'988'800.0;
// RFC 3550 section 6.4.1: a sender report's fixed part ends with the RTP timestamp at byte 20.
constexpr qsizetype kSenderReportMinimum = 20;
constexpr std::uint8_t kSenderReportType = 200;
// A picture stamped within a millisecond of the asked start counts as at it (the server
// rounds its millisecond start).
constexpr double kShowTolerance = 0.001;
constexpr auto kFirstFramePoll = 50ms;

// The step from `from` to `to` on the 32-bit RTP clock, read as a signed 32-bit number.
std::int64_t signedStep(std::uint32_t from, std::uint32_t to)
{
    // For example, a step from 0xFFFFFFF0 to 0x10 is +32, and from 0x10 to 0xFFFFFFF0 it is −32,
    // so both wrap-around and slight reordering come out right.
    return std::int64_t(std::int32_t(std::uint32_t(to - from)));
}

std::uint32_t bigEndian32(QByteArrayView bytes, qsizetype at)
{
    // The caller guarantees that `at + 3` is inside `bytes`; senderReport reads at most up to byte
    // 19 of a packet of at least 20 bytes.
    return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16)
        | (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
}

std::optional<int> digits(QStringView text, qsizetype at, qsizetype count)
{
    // A field past the end, or any non-digit (a sign or a space included), gives nothing; "0420"
    // reads as 420.
    if (at + count > text.size())
        return std::nullopt;
    int value = 0;
    for (qsizetype i = at; i < at + count; ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + int(c - u'0');
    }
    return value;
}

// "yyyyMMdd'T'HHmmss'Z'" or "yyyyMMdd'T'HHmmss.SSS'Z'", in UTC; fixed digits, nothing else
// (the locale plays no part: every field is ASCII digits).
std::optional<double> readClockTime(QStringView text)
{
    // The layout uses fixed positions: the date is at 0–7, 'T' at 8, the time at 9–14, then either
    // 'Z' at 15, or '.' at 15, milliseconds at 16–18 and 'Z' at 19.
    const bool withMillis = text.size() == 20;
    if (text.size() != 16 && !withMillis)
        return std::nullopt;
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 4, 2);
    const auto day = digits(text, 6, 2);
    const auto hour = digits(text, 9, 2);
    const auto minute = digits(text, 11, 2);
    const auto second = digits(text, 13, 2);
    if (!year || !month || !day || !hour || !minute || !second || text[8] != u'T' || text.back() != u'Z')
        return std::nullopt;
    int millis = 0;
    if (withMillis) {
        const auto fraction = digits(text, 16, 3);
        if (text[15] != u'.' || !fraction)
            return std::nullopt;
        millis = *fraction;
    }
    const QDate date(*year, *month, *day);
    const QTime time(*hour, *minute, *second);
    // Digits that form no real moment, such as month 13 or hour 24, are refused here.
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    const QDateTime moment(date, time, QTimeZone::utc());
    // For example, milliseconds 250 add 0.25 s to the whole seconds.
    return double(moment.toSecsSinceEpoch()) + millis / 1000.0;
}

} // namespace

// ---- clock ----

void LumoraPlaybackClock::reset(std::optional<double> newAnchor)
{
    anchor = newAnchor;
    // All tick state is cleared with the anchor, so the next packet restarts the unwrapping from
    // its own timestamp.
    firstTicks.reset();
    newestTicks.reset();
    lastTimestamp.reset();
    ticks = 0;
    report.reset();
}

void LumoraPlaybackClock::packet(std::uint32_t timestamp)
{
    // The first packet sets `ticks` to its raw timestamp. Later packets add signed steps, so
    // `ticks` can run past 32 bits or fall below the first value.
    if (!lastTimestamp)
        ticks = std::int64_t(timestamp);
    else
        ticks += signedStep(*lastTimestamp, timestamp);
    lastTimestamp = timestamp;
    if (!firstTicks)
        firstTicks = ticks;
    // Only the largest tick count is kept, so a late, reordered packet does not pull newestTime
    // back.
    if (!newestTicks || *newestTicks < ticks)
        newestTicks = ticks;
}

void LumoraPlaybackClock::senderReport(QByteArrayView bytes)
{
    // The report is placed relative to lastTimestamp, so it is ignored until a video packet has
    // arrived. Byte 1 must be packet type 200.
    if (bytes.size() < kSenderReportMinimum || std::uint8_t(bytes[1]) != kSenderReportType || !firstTicks
        || !lastTimestamp)
        return;
    const std::uint32_t ntpSeconds = bigEndian32(bytes, 8);
    const std::uint32_t ntpFraction = bigEndian32(bytes, 12);
    const std::uint32_t rtpTimestamp = bigEndian32(bytes, 16);
    const std::int64_t reportTicks = ticks + signedStep(*lastTimestamp, rtpTimestamp);
    // The NTP fraction is divided by 2^32, so a fraction of 0x80000000 adds 0.5 s.
    const double wall = double(ntpSeconds) - kNTPToUnixSeconds + double(ntpFraction) / 4294967296.0;
    if (anchor) {
        // With an anchor, a report that disagrees with it is dropped. If the anchor is 1000 and
        // the report lies 2 s of ticks after the first packet, the expected time is 1002, and a
        // report at or beyond kReportTolerance from that is ignored.
        const double expected = *anchor + double(reportTicks - *firstTicks) / kTicksPerSecond;
        if (std::abs(wall - expected) >= kReportTolerance)
            return;
    }
    // An accepted report replaces the previous one, and from then on it takes precedence over the
    // anchor.
    report = Report { wall, reportTicks };
}

std::optional<double> LumoraPlaybackClock::latestTime() const
{
    if (!lastTimestamp)
        return std::nullopt;
    if (report)
        return report->wall + double(ticks - report->ticks) / kTicksPerSecond;
    if (anchor && firstTicks)
        return *anchor + double(ticks - *firstTicks) / kTicksPerSecond;
    return std::nullopt;
}

std::optional<double> LumoraPlaybackClock::newestTime() const
{
    if (!newestTicks)
        return std::nullopt;
    if (report)
        return report->wall + double(*newestTicks - report->ticks) / kTicksPerSecond;
    if (anchor && firstTicks)
        return *anchor + double(*newestTicks - *firstTicks) / kTicksPerSecond;
    return std::nullopt;
}

std::optional<double> LumoraPlaybackClock::timeOf(std::uint32_t timestamp) const
{
    if (!lastTimestamp)
        return std::nullopt;
    // The timestamp is unwrapped relative to the latest packet, so it works for pictures decoded
    // slightly before or after it.
    const std::int64_t at = ticks + signedStep(*lastTimestamp, timestamp);
    if (report)
        return report->wall + double(at - report->ticks) / kTicksPerSecond;
    if (anchor && firstTicks)
        return *anchor + double(at - *firstTicks) / kTicksPerSecond;
    return std::nullopt;
}

// ---- feed ----

LumoraPlaybackFeed::LumoraPlaybackFeed(Clock &clock)
    : m_clock(clock)
{ }

void LumoraPlaybackFeed::configure(std::uint8_t videoChannel)
{
    QMutexLocker guard(&m_lock);
    // Clears the sinks and the clock but not `m_detached`, so a detached feed stays detached.
    m_videoChannel = videoChannel;
    m_pipeline.reset();
    m_nextPipeline.reset();
    m_streamClock.reset();
}

void LumoraPlaybackFeed::expectPlay(PacketSink sink, std::optional<double> showFrom, bool keepsStream)
{
    QMutexLocker guard(&m_lock);
    if (m_detached)
        return;
    // The staged sink receives nothing until responseArrived promotes it.
    m_nextPipeline = std::make_shared<const PacketSink>(std::move(sink));
    m_nextShowFrom = showFrom;
    m_mayContinue = keepsStream;
    m_nextCycle = ++m_cycle;
    // shownReporter reserves the number the next expectPlay will take, so shown-picture reports
    // count only for the play that follows the reporter's creation.
    m_nextReportsShown = m_reporterCycle == m_nextCycle;
    // With keepsStream, the old pipeline and clock keep running until the response says whether
    // the server continued the stream.
    if (!keepsStream) {
        // Nothing of the old stream may reach the new pipeline or move the new clock.
        m_pipeline.reset();
        m_showFrom = showFrom;
        m_streamClock.reset();
        m_activeCycle = 0;
        m_activeReportsShown = false;
        m_shownTime.reset();
    }
}

void LumoraPlaybackFeed::packet(std::uint8_t channel, const QByteArray &bytes)
{
    std::shared_ptr<const PacketSink> pipeline;
    std::optional<RTPPacket> parsed;
    bool show = false;
    {
        QMutexLocker guard(&m_lock);
        if (!m_pipeline)
            return;
        // The channel right after the video channel is read as its report channel; the uint8_t
        // cast wraps 255 + 1 to 0.
        if (channel == std::uint8_t(m_videoChannel + 1)) {
            m_streamClock.senderReport(QByteArrayView(bytes));
            return;
        }
        if (channel != m_videoChannel)
            return;
        parsed = RTPPacket::parse(bytes);
        if (!parsed)
            return;
        m_streamClock.packet(parsed->timestamp);
        const auto latest = m_streamClock.latestTime();
        // For example, with showFrom 100.25, a packet at 100.2495 is shown, but one at 100.2 is
        // passed on with show = false.
        show = !m_showFrom || !latest || *latest >= *m_showFrom - kShowTolerance;
        // A frame counts once, on its marker packet, and only if it is shown, so waitForFirstFrame
        // ignores the hidden lead-in.
        if (parsed->marker && show)
            ++m_frames;
        // The sink is copied under the lock and called after the lock is released, so it may call
        // back into the feed without deadlocking.
        pipeline = m_pipeline;
    }
    (*pipeline)(*parsed, show);
}

void LumoraPlaybackFeed::responseArrived(const RTSPResponse &response)
{
    QMutexLocker guard(&m_lock);
    if (!m_nextPipeline || m_detached)
        return;
    // A 401 leaves the staged sink and m_mayContinue untouched for the answer to the repeated
    // request.
    if (response.status == 401)
        return;
    const bool mayContinue = std::exchange(m_mayContinue, false);
    m_didContinue = false;
    // On a continued stream, the current pipeline, clock and showFrom stay as they are; only the
    // staged sink is dropped.
    if (mayContinue && response.status == 200 && response.header(u"lumora-continued")) {
        m_nextPipeline.reset();
        m_didContinue = true;
        return;
    }
    // Header names are matched without regard to case (RFC 2326 section 4.2), "Range" too.
    const auto range = response.header(u"Range");
    const auto start = range ? clockStart(*range) : std::nullopt;
    if (response.status == 200 && start) {
        m_pipeline = std::exchange(m_nextPipeline, nullptr);
        // A start in whole seconds is the asked second itself: nothing before it to hide.
        m_showFrom = range->contains(u'.') ? m_nextShowFrom : std::nullopt;
        m_streamClock.reset(*start);
        m_frames = 0;
        m_activeCycle = m_nextCycle;
        m_activeReportsShown = m_nextReportsShown;
        m_shownTime.reset();
        return;
    }
    // Any other status, or a Range without a readable clock start, drops the staged sink and
    // leaves the active stream as it was.
    m_nextPipeline.reset();
}

void LumoraPlaybackFeed::detach()
{
    QMutexLocker guard(&m_lock);
    m_detached = true;
    // Final: expectPlay, responseArrived and pictureShown return early from now on.
    m_pipeline.reset();
    m_nextPipeline.reset();
}

LumoraPlaybackFeed::ShownReporter
LumoraPlaybackFeed::shownReporter(const std::shared_ptr<LumoraPlaybackFeed> &feed)
{
    int cycle = 0;
    {
        QMutexLocker guard(&feed->m_lock);
        cycle = feed->m_reporterCycle = feed->m_cycle + 1;
    }
    // The reporter holds only a weak_ptr, so it does not keep the feed alive; once the feed is
    // gone, its calls do nothing.
    return [weak = std::weak_ptr<LumoraPlaybackFeed>(feed), cycle](std::uint32_t timestamp) {
        if (const auto self = weak.lock())
            self->pictureShown(cycle, timestamp);
    };
}

void LumoraPlaybackFeed::pictureShown(int cycle, std::uint32_t timestamp)
{
    QMutexLocker guard(&m_lock);
    // Reports made for an earlier or later cycle, or by a play whose reporter was not created for
    // it, are ignored.
    if (cycle != m_activeCycle || !m_activeReportsShown || m_detached)
        return;
    auto time = m_streamClock.timeOf(timestamp);
    // To the millisecond, as the recorder stamps its pictures: a sender report's fraction can
    // put a picture of second 100 at 99.99999, and the playhead would show 99 beside it.
    if (time)
        time = std::round(*time * 1000) / 1000;
    // Decode order is not display order (B-frames): the newest shown wins.
    if (time && (!m_shownTime || *m_shownTime < *time))
        m_shownTime = time;
}

std::optional<double> LumoraPlaybackFeed::position() const
{
    QMutexLocker guard(&m_lock);
    if (m_activeReportsShown) {
        // When shown-picture reports are in use, no picture yet, or one before the start, gives
        // showFrom: with showFrom 100.25 and a shown time of 100.0, the result is 100.25.
        if (!m_shownTime || (m_showFrom && *m_showFrom >= *m_shownTime))
            return m_showFrom;
        return m_shownTime;
    }
    // Without reports, the newest received packet is the playhead, clamped to at least showFrom in
    // the same way.
    const auto newest = m_streamClock.newestTime();
    if (!newest)
        return std::nullopt;
    if (m_showFrom && *m_showFrom >= *newest)
        return m_showFrom;
    return newest;
}

bool LumoraPlaybackFeed::didContinue() const
{
    QMutexLocker guard(&m_lock);
    return m_didContinue;
}

bool LumoraPlaybackFeed::isDetached() const
{
    QMutexLocker guard(&m_lock);
    return m_detached;
}

int LumoraPlaybackFeed::frames() const
{
    QMutexLocker guard(&m_lock);
    return m_frames;
}

QCoro::Task<bool> LumoraPlaybackFeed::waitForFirstFrame(std::chrono::milliseconds timeout,
                                                        std::function<bool()> giveUp)
{
    // Polls every 50 ms through m_clock, so a test clock can drive the wait.
    const MonotonicTime deadline = m_clock.now() + timeout;
    while (frames() == 0) {
        // Gives up at the deadline, after detach, or as soon as giveUp returns true, checked
        // before each sleep.
        if (m_clock.now() >= deadline || isDetached() || (giveUp && giveUp()))
            co_return false;
        co_await m_clock.sleep(kFirstFramePoll);
    }
    co_return true;
}

std::optional<double> LumoraPlaybackFeed::clockStart(QStringView range)
{
    // Spaces and tabs around the value are trimmed, and "clock=" is matched without regard to
    // case.
    while (!range.isEmpty() && (range.front() == u' ' || range.front() == u'\t'))
        range = range.mid(1);
    while (!range.isEmpty() && (range.back() == u' ' || range.back() == u'\t'))
        range.chop(1);
    if (!range.startsWith(u"clock=", Qt::CaseInsensitive))
        return std::nullopt;
    range = range.mid(6);
    const qsizetype dash = range.indexOf(u'-');
    // Everything from the first '-' on is dropped, so for "clock=<start>-<end>" only the start is
    // read.
    if (dash >= 0)
        range = range.left(dash);
    return readClockTime(range);
}

} // namespace daze

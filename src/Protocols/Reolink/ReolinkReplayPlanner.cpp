/*
 * Converts between instants and the recorder's wall-clock fields in the planner's zone, and picks
 * which recording file to play for an instant. Each selection sorts its own copy of the list
 * stably by start on every call. fileContaining scans that copy from the end, so the latest start
 * wins; fileAfter and continuation scan from the front, so the earliest qualifying start wins.
 */
#include "Protocols/Reolink/ReolinkReplayPlanner.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>

namespace daze {

namespace {

QList<ReolinkRecordingFile> sortedByStart(QList<ReolinkRecordingFile> files)
{
    std::stable_sort(
        files.begin(), files.end(),
        [](const ReolinkRecordingFile &a, const ReolinkRecordingFile &b) { return a.start < b.start; });
    return files;
}

} // namespace

BaichuanCalendarFields ReolinkReplayPlanner::components(double instant) const
{
    // A NaN or infinite instant is read as 0, the epoch. The clamp to ±1e13 s keeps the value
    // inside the range that QDateTime's millisecond count can hold.
    const double whole = std::isfinite(instant) ? std::floor(instant) : 0.0;
    // QDateTime holds milliseconds in 64 bits; keep the seconds well inside that.
    const double bounded = std::clamp(whole, -1.0e13, 1.0e13);
    const QDateTime at = QDateTime::fromSecsSinceEpoch(qint64(bounded), m_timeZone);
    const QDate date = at.date();
    const QTime time = at.time();
    BaichuanCalendarFields fields;
    fields.year = date.year();
    fields.month = date.month();
    fields.day = date.day();
    fields.hour = time.hour();
    fields.minute = time.minute();
    fields.second = time.second();
    return fields;
}

std::optional<std::uint32_t> ReolinkReplayPlanner::instant(const BaichuanCalendarFields &fields) const
{
    // Missing fields default to 0, so a missing year, month or day gives an invalid date and
    // nothing.
    const QDate date(fields.year.value_or(0), fields.month.value_or(0), fields.day.value_or(0));
    const QTime time(fields.hour.value_or(0), fields.minute.value_or(0), fields.second.value_or(0));
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    const QDateTime at(date, time, m_timeZone);
    if (!at.isValid())
        return std::nullopt;
    const qint64 seconds = at.toSecsSinceEpoch();
    // For example, a date in 1969 gives negative seconds, and one past early 2106 exceeds
    // UINT32_MAX; both give nothing.
    if (seconds < 0 || seconds > qint64(UINT32_MAX))
        return std::nullopt;
    return std::uint32_t(seconds);
}

std::optional<ReolinkRecordingFile>
ReolinkReplayPlanner::fileContaining(double instant, const QList<ReolinkRecordingFile> &files)
{
    const QList<ReolinkRecordingFile> sorted = sortedByStart(files);
    // A backward scan over the sorted copy. Of the overlapping files [100, 300) and [200, 250),
    // the instant 220 picks [200, 250); the instant 250 picks [100, 300), since each end is
    // excluded.
    for (auto file = sorted.crbegin(); file != sorted.crend(); ++file) {
        if (double(file->start) <= instant && instant < double(file->end))
            return *file;
    }
    return std::nullopt;
}

std::optional<ReolinkRecordingFile> ReolinkReplayPlanner::fileAfter(double instant,
                                                                    const QList<ReolinkRecordingFile> &files)
{
    for (const ReolinkRecordingFile &file : sortedByStart(files)) {
        // A file starting exactly at the instant is not after it.
        if (double(file.start) > instant)
            return file;
    }
    return std::nullopt;
}

std::optional<ReolinkReplayPlanner::Continuation>
ReolinkReplayPlanner::continuation(const ReolinkRecordingFile &finished,
                                   const QList<ReolinkRecordingFile> &files)
{
    // For example, with finished [100, 200), the file [150, 180) is skipped because it ends
    // earlier. The file [150, 250) is entered at 200; had it been absent, [300, 400) would be
    // entered at 300.
    for (const ReolinkRecordingFile &file : sortedByStart(files)) {
        if (file.start > finished.start && file.end > finished.end)
            return Continuation { file, double(std::max(finished.end, file.start)) };
    }
    return std::nullopt;
}

} // namespace daze

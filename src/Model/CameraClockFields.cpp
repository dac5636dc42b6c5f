#include "Model/CameraClockFields.h"

namespace daze {

namespace {

// 366 days: a zone that changed its clocks within the last year still "observes" DST, so a
// camera set just after a zone abolished summer time keeps a sensible bias until the next sync.
constexpr qint64 kLookBackSeconds = 31'622'400;

// Whether the transition at `at` enters or leaves daylight-saving time (a change of the
// standard offset alone is no DST transition).
bool isDaylightTransition(const QTimeZone &zone, const QTimeZone::OffsetData &transition)
{
    const QDateTime before = transition.atUtc.addSecs(-1);
    return transition.daylightTimeOffset != 0 || zone.daylightTimeOffset(before) != 0
        || zone.isDaylightTime(before) != zone.isDaylightTime(transition.atUtc);
}

bool hasDaylightTransitionAfter(const QTimeZone &zone, const QDateTime &after)
{
    // A zone's history may hold offset-only changes before its next DST change; a few dozen
    // steps reach any real zone's next DST transition.
    QDateTime from = after;
    for (int step = 0; step < 64; ++step) {
        const QTimeZone::OffsetData next = zone.nextTransition(from);
        if (!next.atUtc.isValid() || next.atUtc <= from)
            return false;
        if (isDaylightTransition(zone, next))
            return true;
        from = next.atUtc;
    }
    return false;
}

} // namespace

CameraClockFields::Wall::Wall(const QDateTime &date, const QTimeZone &timeZone)
{
    if (!date.isValid() || !timeZone.isValid())
        return;
    const QDateTime inZone = date.toTimeZone(timeZone);
    if (!inZone.isValid())
        return;
    const QDate d = inZone.date();
    const QTime t = inZone.time();
    year = d.year();
    month = d.month();
    day = d.day();
    hour = t.hour();
    minute = t.minute();
    second = t.second();
}

CameraClockFields::CameraClockFields(const QDateTime &date, const QTimeZone &timeZone)
    : local(date, timeZone)
    , utc(date, QTimeZone::utc())
{
    if (!date.isValid() || !timeZone.isValid())
        return;
    standardOffset = -(timeZone.offsetFromUtc(date) - timeZone.daylightTimeOffset(date));
    // "A DST transition after the moment, or else one after the moment a year back" is one
    // question: any transition after the moment is also after the earlier one.
    observesDST = hasDaylightTransitionAfter(timeZone, date.addSecs(-kLookBackSeconds));
    isDST = timeZone.isDaylightTime(date);
    dstBias = observesDST ? 60 : 0;
}

QString CameraClockFields::localDescription() const
{
    const auto two = [](int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    return QStringLiteral("%1-%2-%3 %4:%5:%6")
        .arg(QStringLiteral("%1").arg(local.year, 4, 10, QLatin1Char('0')), two(local.month), two(local.day),
             two(local.hour), two(local.minute), two(local.second));
}

} // namespace daze

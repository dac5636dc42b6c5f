#pragma once

#include <QDateTime>
#include <QString>
#include <QTimeZone>

namespace daze {

// The values a device clock setter sends for one moment in one time zone: the zone's offsets
// and daylight-saving state in the form cameras expect, and the moment's wall clock both in
// the zone and in UTC. Zone data comes from the system's tz database through QTimeZone.
struct CameraClockFields
{
    // Wall-clock fields of a moment in a zone (Gregorian calendar).
    struct Wall
    {
        int year = 1970;
        int month = 1; // 1...12
        int day = 1; // 1...31
        int hour = 0; // 0...23
        int minute = 0;
        int second = 0;

        Wall() = default;
        Wall(int y, int mo, int d, int h, int mi, int s)
            : year(y)
            , month(mo)
            , day(d)
            , hour(h)
            , minute(mi)
            , second(s)
        { }
        // An invalid moment or zone gives 1970-01-01 00:00:00.
        Wall(const QDateTime &date, const QTimeZone &timeZone);

        friend bool operator==(const Wall &, const Wall &) = default;
    };

    // UTC minus local standard time, in seconds (positive west of Greenwich): -3600 for
    // Europe/Berlin in winter and in summer, 18000 for UTC-5.
    int standardOffset = 0;
    // The zone changed its clocks for daylight-saving time in the 366 days before the moment
    // or will change them after it; a zone that just abolished it still counts for a year.
    bool observesDST = false;
    // Daylight-saving time is in effect at the moment.
    bool isDST = false;
    // Minutes: 60 when observesDST (whatever the zone's real shift), else 0.
    int dstBias = 0;
    Wall local;
    Wall utc;

    CameraClockFields() = default;
    CameraClockFields(const QDateTime &date, const QTimeZone &timeZone);

    // The local wall clock as "2026-03-07 09:05:00".
    QString localDescription() const;

    friend bool operator==(const CameraClockFields &, const CameraClockFields &) = default;
};

} // namespace daze

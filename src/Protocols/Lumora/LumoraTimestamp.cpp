/*
 * Parses one fixed-layout date-time text into a UTC QDateTime. The date and time fields sit at
 * fixed positions and are read as digit groups with their separators checked. The optional
 * fraction and the zone are then walked with a moving position, and the whole text must be used
 * up. Any failed check returns nullopt rather than a partial result.
 */
#include "Protocols/Lumora/LumoraTimestamp.h"

#include <QDate>
#include <QTime>

namespace daze::LumoraTimestamp {

namespace {

// Reads `count` ASCII digits at `pos`; -1 when any is missing.
int digits(QStringView text, qsizetype pos, int count)
{
    // The bounds are checked before any character is read, so a text that is too short yields -1
    // instead of reading past its end.
    if (pos + count > text.size())
        return -1;
    int value = 0;
    for (int i = 0; i < count; ++i) {
        const char16_t c = text[pos + i].unicode();
        if (c < u'0' || c > u'9')
            return -1;
        // Example: "07" gives 0*10+0 = 0, then 0*10+7 = 7.
        value = value * 10 + (c - u'0');
    }
    return value;
}

// Returns false past the end of the text, so a missing separator and a short text fail the same
// way.
bool charAt(QStringView text, qsizetype pos, char16_t expected)
{
    return pos < text.size() && text[pos].unicode() == expected;
}

} // namespace

std::optional<QDateTime> read(QStringView text)
{
    // YYYY-MM-DDTHH:MM:SS
    const int year = digits(text, 0, 4);
    const int month = digits(text, 5, 2);
    const int day = digits(text, 8, 2);
    const int hour = digits(text, 11, 2);
    const int minute = digits(text, 14, 2);
    const int second = digits(text, 17, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || !charAt(text, 4, u'-')
        || !charAt(text, 7, u'-') || !charAt(text, 10, u'T') || !charAt(text, 13, u':')
        || !charAt(text, 16, u':'))
        return std::nullopt;
    // QDate::isValid rejects days such as 30 February; the limit of 59 seconds leaves out second
    // 60.
    if (!QDate::isValid(year, month, day) || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;

    // Position 19 is the first character after the seconds field.
    qsizetype pos = 19;
    int millisecond = 0;
    if (charAt(text, pos, u'.')) {
        ++pos;
        const qsizetype first = pos;
        int scale = 100;
        // Each further digit gets a tenth of the previous weight: ".250" gives 200+50+0 = 250 ms
        // and ".9999" gives 900+90+9+0 = 999. From the fourth digit on the weight is 0, so extra
        // digits are cut off and never round up.
        while (pos < text.size() && text[pos].unicode() >= u'0' && text[pos].unicode() <= u'9') {
            millisecond += scale * (text[pos].unicode() - u'0');
            scale /= 10;
            ++pos;
        }
        // A dot with no digit after it is rejected.
        if (pos == first)
            return std::nullopt;
    }

    int offsetSeconds = 0;
    if (charAt(text, pos, u'Z')) {
        ++pos;
    } else if (charAt(text, pos, u'+') || charAt(text, pos, u'-')) {
        const int sign = text[pos].unicode() == u'-' ? -1 : 1;
        const int offsetHours = digits(text, pos + 1, 2);
        const int offsetMinutes = digits(text, pos + 4, 2);
        if (offsetHours < 0 || offsetMinutes < 0 || !charAt(text, pos + 3, u':') || offsetHours > 23
            || offsetMinutes > 59)
            return std::nullopt;
        // Example: "+02:00" gives +7200 s and "-05:30" gives -19800 s.
        offsetSeconds = sign * (offsetHours * 3600 + offsetMinutes * 60);
        // Steps over the sign, HH, ':' and MM.
        pos += 6;
    } else {
        return std::nullopt;
    }
    // Any trailing character after the zone makes the text invalid.
    if (pos != text.size())
        return std::nullopt;

    const QDateTime wall(QDate(year, month, day), QTime(hour, minute, second, millisecond), Qt::UTC);
    if (!wall.isValid())
        return std::nullopt;
    // The fields are first read as a UTC wall time and then moved back by the offset:
    // "12:00:00+02:00" becomes 10:00:00 UTC.
    return wall.addSecs(-offsetSeconds);
}

} // namespace daze::LumoraTimestamp

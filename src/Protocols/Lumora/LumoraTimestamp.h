#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace daze::LumoraTimestamp {

// The server's times: RFC 3339 internet date-times, "2024-05-01T12:00:00Z",
// "2024-05-01T12:00:00.250+02:00". Strict: four-digit year, two-digit fields, an upper-case 'T'
// and a zone ("Z" or ±HH:MM) are required, and every field must be in its calendar range
// (no leap second). Fractional seconds are optional, any number of digits, kept to the
// millisecond (cut, never rounded up into the next second). Anything else is no timestamp;
// Qt::ISODate is not used because it takes a space for the 'T' and a missing zone.
//
// The result is in UTC.
std::optional<QDateTime> read(QStringView text);

} // namespace daze::LumoraTimestamp

// Arbitrary text as a Lumora NVR timestamp: a time that is read is a valid UTC time, and its
// own RFC 3339 form reads back to the same instant.
#include "Protocols/Lumora/LumoraTimestamp.h"

#include <cstdint>
#include <cstdlib>

using namespace daze;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<QDateTime> read = LumoraTimestamp::read(text);
    if (!read)
        return 0;
    if (!read->isValid() || read->timeSpec() != Qt::UTC)
        std::abort();
    // Years before 1 or after 9999 have no four-digit form; everything else must round-trip.
    const int year = read->date().year();
    if (year >= 1 && year <= 9999) {
        const std::optional<QDateTime> again
            = LumoraTimestamp::read(read->toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'")));
        if (!again || *again != *read)
            std::abort();
    }
    return 0;
}

// Arbitrary "getSystemTime" fields and recording-day masks: the clock readings never throw or
// overflow, a shift is whole quarter hours, a zone is always usable, and the recording days of a
// month are ascending days of that month. The fields come both from "key=value" lines and from
// the same bytes read as a recorder's XML answer, as the playback screens get them.
#include "Protocols/NVR/NVRControlCodec.h"
#include "Protocols/NVR/NVRFeatureCodec.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace daze;

namespace {

// The first 8 bytes are the current time in milliseconds (kept within Qt's range), the next 4 a
// day mask; the rest is lines of "key=value".
template<typename T>
T take(const std::uint8_t *&data, std::size_t &size)
{
    T value {};
    const std::size_t n = size < sizeof value ? size : sizeof value;
    std::memcpy(&value, data, n);
    data += n;
    size -= n;
    return value;
}

void readClock(const NVRFeatureCodec::SystemTimeFields &fields, const QDateTime &now)
{
    if (const auto shift = NVRFeatureCodec::clockShiftSeconds(fields, now); shift && *shift % 900 != 0)
        std::abort();
    const QTimeZone zone = NVRFeatureCodec::recordingTimeZone(fields, now);
    if (!zone.isValid() && zone != QTimeZone::systemTimeZone())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const auto milliseconds = take<std::int64_t>(data, size) % (std::int64_t(1) << 52);
    const auto mask = take<std::uint32_t>(data, size);
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::UTC);

    NVRFeatureCodec::SystemTimeFields fields;
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    for (const QString &line : text.split(u'\n')) {
        const qsizetype equals = line.indexOf(u'=');
        if (equals > 0)
            fields.insert(line.left(equals), line.mid(equals + 1));
    }

    readClock(fields, now);
    try {
        readClock(NVRControlCodec::parseResponse(QByteArrayView(data, qsizetype(size))).fields, now);
    } catch (const NVRControlCodec::CodecError &) { }

    const auto year = NVRFeatureCodec::integerField(fields.value(QStringLiteral("year"))).value_or(2024);
    const int month = int(mask % 12) + 1;
    const QList<int> days = NVRFeatureCodec::recordingDays(mask, year, month);
    int previous = 0;
    for (int day : days) {
        if (day <= previous || day > NVRFeatureCodec::daysInMonth(year, month) || !(mask & (1u << (day - 1))))
            std::abort();
        previous = day;
    }
    return 0;
}

/*
 * Checks CameraClockFields, which takes a UTC instant and a time zone and yields the local and UTC
 * wall clocks, a standard offset and three summer-time values. Offsets use the sign the tests
 * show: zones east of UTC are negative, so UTC+2 gives -7200. The first tests use fixed zones and
 * dates. The last runs the system Python's zoneinfo, a separate implementation, over seven zones
 * through 2026 and compares each printed row with what CameraClockFields derives.
 */
#include "Model/CameraClockFields.h"
#include "support/TestSupport.h"

#include <QProcess>

using namespace daze;

namespace {

// Builds a UTC QDateTime so each test names an exact instant, and the local clock then depends
// only on the zone.
QDateTime utcAt(int y, int mo, int d, int h, int mi, int s = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
}

// An unknown zone ID is recorded as a test failure but still returned, invalid, so the calling
// test carries on.
QTimeZone zone(const char *id)
{
    const QTimeZone z { QByteArray(id) };
    EXPECT_TRUE(z.isValid()) << id;
    return z;
}

} // namespace

TEST(CameraClockFields, WallClocksOfTheSpecExamples)
{
    const QDateTime date = utcAt(2026, 1, 1, 0, 30);
    const CameraClockFields east(date, zone("Africa/Johannesburg")); // UTC+2, no DST
    EXPECT_EQ(east.local, CameraClockFields::Wall(2026, 1, 1, 2, 30, 0));
    EXPECT_EQ(east.utc, CameraClockFields::Wall(2026, 1, 1, 0, 30, 0));
    // Johannesburg is two hours ahead of UTC, giving -7200; Bogota below is five hours behind,
    // giving 18000.
    EXPECT_EQ(east.standardOffset, -7200);
    EXPECT_EQ(east.localDescription(), QStringLiteral("2026-01-01 02:30:00"));

    const CameraClockFields west(date, zone("America/Bogota")); // UTC-5, no DST
    EXPECT_EQ(west.local, CameraClockFields::Wall(2025, 12, 31, 19, 30, 0));
    EXPECT_EQ(west.standardOffset, 18000);
    EXPECT_FALSE(west.observesDST);
    EXPECT_FALSE(west.isDST);
    EXPECT_EQ(west.dstBias, 0);

    EXPECT_EQ(CameraClockFields(utcAt(2026, 3, 7, 8, 5), zone("Europe/Berlin")).localDescription(),
              QStringLiteral("2026-03-07 09:05:00"));
    // A null QDateTime gives the wall clock of the Unix epoch.
    EXPECT_EQ(CameraClockFields::Wall(QDateTime(), zone("UTC")),
              CameraClockFields::Wall(1970, 1, 1, 0, 0, 0));
}

TEST(CameraClockFields, StandardOffsetIgnoresSummerTime)
{
    for (const QDateTime &date : { utcAt(2026, 1, 15, 12, 0), utcAt(2026, 7, 15, 12, 0) }) {
        const CameraClockFields helsinki(date, zone("Europe/Helsinki"));
        // The standard offset stays -7200 in July as well. Only isDST follows the season, while
        // the bias of 60 holds all year.
        EXPECT_EQ(helsinki.standardOffset, -7200);
        EXPECT_TRUE(helsinki.observesDST);
        EXPECT_EQ(helsinki.dstBias, 60);
        EXPECT_EQ(helsinki.isDST, date.date().month() == 7);
    }
}

TEST(CameraClockFields, ObservesDSTForAYearAfterTheLastChange)
{
    // Brazil's last clock change was 2019-02-17; Japan has had none for decades.
    const QTimeZone saoPaulo = zone("America/Sao_Paulo");
    // 2019-06-01 is within a year of the last change, so the zone still observes summer time with
    // a bias of 60, although that June date is not in it. A year later, observesDST is false and
    // the bias is 0.
    EXPECT_TRUE(CameraClockFields(utcAt(2019, 6, 1, 12, 0), saoPaulo).observesDST);
    EXPECT_EQ(CameraClockFields(utcAt(2019, 6, 1, 12, 0), saoPaulo).dstBias, 60);
    EXPECT_FALSE(CameraClockFields(utcAt(2019, 6, 1, 12, 0), saoPaulo).isDST);
    EXPECT_FALSE(CameraClockFields(utcAt(2020, 6, 1, 12, 0), saoPaulo).observesDST);
    EXPECT_EQ(CameraClockFields(utcAt(2020, 6, 1, 12, 0), saoPaulo).dstBias, 0);
    EXPECT_FALSE(CameraClockFields(utcAt(2026, 6, 1, 12, 0), zone("Asia/Tokyo")).observesDST);
    EXPECT_FALSE(CameraClockFields(utcAt(2026, 6, 1, 12, 0), zone("UTC")).observesDST);
}

// The system's zone data, read by Python's zoneinfo (an implementation apart from Qt's): each
// zone on both sides of every 2026 clock change and in mid-winter and mid-summer.
TEST(CameraClockFields, AgreesWithTheSystemZoneDataAcrossClockChanges)
{
    // Prints one space-separated row per sample: zone, epoch seconds, UTC offset, DST part, then
    // local year through second. The samples are days 14 and 195 of 2026. Wherever the offset
    // differs between one hour and the next, a bisection finds the exact second of the change and
    // prints the last second before it and the first after it.
    static const char *script = R"PY(
import datetime, zoneinfo
UTC = datetime.timezone.utc
zones = ["Europe/Berlin", "America/New_York", "Australia/Sydney", "America/St_Johns",
         "Asia/Kolkata", "Europe/London", "Pacific/Chatham"]
def row(name, t):
    z = zoneinfo.ZoneInfo(name)
    local = datetime.datetime.fromtimestamp(t, UTC).astimezone(z)
    off = int(local.utcoffset().total_seconds()); dst = int(local.dst().total_seconds())
    print(name, t, off, dst, local.year, local.month, local.day, local.hour, local.minute, local.second)
for name in zones:
    z = zoneinfo.ZoneInfo(name)
    start = int(datetime.datetime(2026, 1, 1, tzinfo=UTC).timestamp())
    for t in (start + 14 * 86400, start + 195 * 86400):
        row(name, t)
    off = lambda t: datetime.datetime.fromtimestamp(t, UTC).astimezone(z).utcoffset()
    for h in range(start, start + 366 * 86400, 3600):
        if off(h) != off(h + 3600):
            lo, hi = h, h + 3600
            while hi - lo > 1:
                mid = (lo + hi) // 2
                lo, hi = (mid, hi) if off(mid) == off(h) else (lo, mid)
            row(name, hi - 1); row(name, hi)
)PY";
    QProcess python;
    python.start(test::systemPython(), { QStringLiteral("-c"), QString::fromLatin1(script) });
    // Allows the interpreter 30 seconds. The exit code is checked after stdout is read, and stderr
    // is attached to explain a failure.
    ASSERT_TRUE(python.waitForFinished(30000));
    const QStringList lines
        = QString::fromUtf8(python.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    int changes = 0;
    for (const QString &line : lines) {
        const QStringList f = line.split(' ');
        ASSERT_EQ(f.size(), 10) << line.toStdString();
        const QTimeZone z = zone(f[0].toLatin1().constData());
        const QDateTime date = QDateTime::fromSecsSinceEpoch(f[1].toLongLong(), Qt::UTC);
        const int offset = f[2].toInt();
        const int dst = f[3].toInt();
        const CameraClockFields fields(date, z);
        SCOPED_TRACE(line.toStdString());
        // zoneinfo's offset includes the DST part, so the standard offset is the offset minus DST,
        // negated. Berlin in summer prints 7200 and 3600, giving -3600.
        EXPECT_EQ(fields.standardOffset, -(offset - dst));
        EXPECT_EQ(fields.isDST, dst != 0);
        // Asia/Kolkata is the only listed zone without clock changes, so it alone must report no
        // observance and a bias of 0.
        const bool changesClocks = f[0] != QLatin1String("Asia/Kolkata");
        EXPECT_EQ(fields.observesDST, changesClocks);
        EXPECT_EQ(fields.dstBias, changesClocks ? 60 : 0);
        EXPECT_EQ(fields.local,
                  CameraClockFields::Wall(f[4].toInt(), f[5].toInt(), f[6].toInt(), f[7].toInt(),
                                          f[8].toInt(), f[9].toInt()));
        EXPECT_EQ(fields.utc,
                  CameraClockFields::Wall(date.date().year(), date.date().month(), date.date().day(),
                                          date.time().hour(), date.time().minute(), date.time().second()));
        changes += line.contains(QLatin1String("Europe/Berlin")) ? 1 : 0;
    }
    EXPECT_EQ(changes, 2 + 4); // two samples and both sides of two changes
}

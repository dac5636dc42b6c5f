#include "Model/PlaybackEvent.h"
#include "Model/PlaybackSegment.h"
#include "support/TestSupport.h"

#include <QSet>

#include <limits>

using namespace daze;

TEST(PlaybackEventKind, RawValuesInOrderAndOnlyExactMatches)
{
    using enum PlaybackEvent::Kind;
    const std::array expected = { person, vehicle, animal, motion, face, package };
    EXPECT_EQ(kAllPlaybackEventKinds, expected);
    const char *raw[] = { "person", "vehicle", "animal", "motion", "face", "package" };
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(rawValue(expected[i]), QLatin1String(raw[i]));
        EXPECT_EQ(playbackEventKind(QLatin1String(raw[i])), expected[i]);
    }
    for (const QString &text :
         { QStringLiteral("Person"), QStringLiteral("PERSON"), QStringLiteral(" person"),
           QStringLiteral("person "), QStringLiteral("persons"), QString(), QStringLiteral("car"),
           QString(QChar(0xDC00)) })
        EXPECT_EQ(playbackEventKind(text), std::nullopt) << text.toStdString();
    const QSet<PlaybackEvent::Kind> set(expected.begin(), expected.end());
    EXPECT_EQ(set.size(), 6);
}

TEST(PlaybackEvent, EqualOnlyWhenAllFiveFieldsAre)
{
    const PlaybackEvent event { PlaybackEvent::Kind::person, 1000, 1010, 42, true };
    EXPECT_EQ(event, (PlaybackEvent { PlaybackEvent::Kind::person, 1000, 1010, 42, true }));
    const PlaybackEvent others[] = {
        { PlaybackEvent::Kind::vehicle, 1000, 1010, 42, true },
        { PlaybackEvent::Kind::person, 1001, 1010, 42, true },
        { PlaybackEvent::Kind::person, 1000, 1011, 42, true },
        { PlaybackEvent::Kind::person, 1000, std::nullopt, 42, true },
        { PlaybackEvent::Kind::person, 1000, 1010, 43, true },
        { PlaybackEvent::Kind::person, 1000, 1010, 42, false },
    };
    for (const PlaybackEvent &other : others)
        EXPECT_NE(event, other);

    // The recorder's id is signed and 64 bits wide.
    PlaybackEvent wide = event;
    wide.id = std::numeric_limits<qint64>::min();
    EXPECT_LT(wide.id, 0);
    wide.id = std::numeric_limits<qint64>::max();
    EXPECT_NE(wide, event);
}

TEST(PlaybackSegment, TheDayEndsOnItsLastSecond)
{
    EXPECT_EQ(playbackDayEnd(0), 86399u);
    EXPECT_EQ(playbackDayEnd(1'765'670'400), 1'765'756'799u);
    // A day running past the last representable second ends there instead of wrapping.
    constexpr quint32 last = std::numeric_limits<quint32>::max();
    EXPECT_EQ(playbackDayEnd(last - 86399), last);
    EXPECT_EQ(playbackDayEnd(last - 10), last);
    const PlaybackSegment segment { 10, 20 };
    EXPECT_EQ(segment, (PlaybackSegment { 10, 20 }));
    EXPECT_NE(segment, (PlaybackSegment { 10, 21 }));
}

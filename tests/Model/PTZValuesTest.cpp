#include "Model/PTZValues.h"
#include "Model/PTZFeatures.h"
#include "support/TestSupport.h"

#include <QHash>
#include <QSet>

#include <unordered_set>

using namespace daze;

namespace {

QString repeated(const QString &piece, int times)
{
    QString text;
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

QString fromCodePoint(char32_t codePoint)
{
    return QString::fromUcs4(&codePoint, 1);
}

const QString kCharacters = QStringLiteral("Use only letters A\u2013Z, digits and _ (no spaces).");
const QString kTwenty = QStringLiteral("Use at most 20 characters.");
const QString kTooLong = QStringLiteral("The name is too long (at most 31 bytes).");
const QString kInvalid = QStringLiteral("The name has invalid characters.");
const QString kEnter = QStringLiteral("Enter a name.");

struct NameCase
{
    const char *what;
    PTZPresetNaming naming;
    QString name;
    std::optional<QString> problem;
};

} // namespace

TEST(PTZPresetNaming, ProblemsAreTheSentencesShownInTheirOrder)
{
    using enum PTZPresetNaming;
    const QString loneHigh = QString(QChar(0xD83D));
    const QString loneLow = QString(QChar(0xDE00));
    const NameCase cases[] = {
        { "empty foscam", foscam, QString(), kEnter },
        { "empty reolink", reolink, QString(), kEnter },
        { "empty onvif", onvif, QString(), kEnter },

        { "letters digits underscore", foscam, QStringLiteral("Door_01"), std::nullopt },
        { "twenty characters", foscam, QStringLiteral("abcdefghijABCDEFGH_9"), std::nullopt },
        { "one character", foscam, QStringLiteral("_"), std::nullopt },
        { "space", foscam, QStringLiteral("front door"), kCharacters },
        { "hyphen", foscam, QStringLiteral("front-door"), kCharacters },
        { "non-ASCII letter", foscam, QStringLiteral("caf\u00e9"), kCharacters },
        { "non-ASCII digit", foscam, QStringLiteral("door\u0661"), kCharacters },
        { "fullwidth letter", foscam, QStringLiteral("\uff21"), kCharacters },
        { "letter outside the BMP", foscam, fromCodePoint(0x1D400), kCharacters },
        { "not trimmed", foscam, QStringLiteral(" Door"), kCharacters },
        { "lone high surrogate", foscam, QStringLiteral("a") + loneHigh, kCharacters },
        { "21 letters", foscam, repeated(QStringLiteral("a"), 21), kTwenty },
        { "characters before length", foscam, QStringLiteral("abcdefghijkl mnopqrstuvwx"), kCharacters },

        { "31 ASCII bytes", reolink, repeated(QStringLiteral("a"), 31), std::nullopt },
        { "32 ASCII bytes", reolink, repeated(QStringLiteral("a"), 32), kTooLong },
        { "16 two-byte characters", onvif, repeated(QStringLiteral("\u00e9"), 16), kTooLong },
        { "15 two-byte characters and one", onvif, repeated(QStringLiteral("\u00e9"), 15) + u'a',
          std::nullopt },
        { "7 four-byte characters", reolink, repeated(fromCodePoint(0x1F600), 7), std::nullopt },
        { "8 four-byte characters", reolink, repeated(fromCodePoint(0x1F600), 8), kTooLong },
        { "length before characters", onvif, repeated(QStringLiteral("a\t"), 16), kTooLong },
        { "tab", reolink, QStringLiteral("a\tb"), kInvalid },
        { "line feed", onvif, QStringLiteral("a\nb"), kInvalid },
        { "delete", onvif, QStringLiteral("a\u007f"), kInvalid },
        { "zero-width space (format)", reolink, QStringLiteral("a\u200bb"), kInvalid },
        { "soft hyphen (format)", reolink, QStringLiteral("a\u00adb"), kInvalid },
        { "format character outside the BMP", onvif, QStringLiteral("a") + fromCodePoint(0xE0001), kInvalid },
        { "lone low surrogate", reolink, loneLow + u'a', kInvalid },
        { "spaces kept", reolink, QStringLiteral(" Front door "), std::nullopt },
        { "non-ASCII letters", onvif, QStringLiteral("P\u00f6rch \u524d\u95e8"), std::nullopt },
        { "emoji", onvif, fromCodePoint(0x1F600), std::nullopt },
    };
    for (const NameCase &row : cases)
        EXPECT_EQ(problem(row.naming, row.name), row.problem) << row.what;
}

TEST(PTZPresetNaming, HugeAndBrokenTextIsJudgedWithoutTrouble)
{
    const QString huge = repeated(QStringLiteral("\U0001F600"), 200000);
    EXPECT_EQ(problem(PTZPresetNaming::foscam, huge), kCharacters);
    EXPECT_EQ(problem(PTZPresetNaming::reolink, huge), kTooLong);
    const QString surrogates = repeated(QString(QChar(0xDC00)), 10);
    EXPECT_EQ(problem(PTZPresetNaming::foscam, surrogates), kCharacters);
    EXPECT_EQ(problem(PTZPresetNaming::onvif, surrogates), kInvalid);
}

TEST(PTZDirection, RawValuesInTheirOrderAndOnlyExactMatches)
{
    const char *raw[] = { "upLeft", "up", "upRight", "left", "right", "downLeft", "down", "downRight" };
    ASSERT_EQ(std::size(raw), kAllPTZDirections.size());
    for (size_t i = 0; i < kAllPTZDirections.size(); ++i) {
        EXPECT_EQ(rawValue(kAllPTZDirections[i]), QLatin1String(raw[i]));
        EXPECT_EQ(ptzDirection(QLatin1String(raw[i])), kAllPTZDirections[i]);
    }
    for (const QString &text :
         { QStringLiteral("Up"), QStringLiteral("UPLEFT"), QStringLiteral("upleft"), QStringLiteral(" up"),
           QStringLiteral("up "), QString(), QStringLiteral("north"), QString(QChar(0xD800)) })
        EXPECT_EQ(ptzDirection(text), std::nullopt) << text.toStdString();
}

TEST(PTZAction, EqualAndHashedByKindAndDirection)
{
    QList<PTZAction> all;
    for (const PTZDirection direction : kAllPTZDirections)
        all.append(PTZAction::move(direction));
    all += { PTZAction::zoomIn(), PTZAction::zoomOut(), PTZAction::focusNear(), PTZAction::focusFar() };

    for (qsizetype i = 0; i < all.size(); ++i) {
        for (qsizetype j = 0; j < all.size(); ++j)
            EXPECT_EQ(all[i] == all[j], i == j)
                << describe(all[i]).toStdString() << " vs " << describe(all[j]).toStdString();
    }
    const QSet<PTZAction> qtSet(all.begin(), all.end());
    const std::unordered_set<PTZAction> stdSet(all.begin(), all.end());
    EXPECT_EQ(qtSet.size(), all.size());
    EXPECT_EQ(stdSet.size(), size_t(all.size()));

    QHash<PTZAction, int> stopCommands;
    stopCommands.insert(PTZAction::move(PTZDirection::up), 1);
    stopCommands.insert(PTZAction::zoomIn(), 6);
    EXPECT_EQ(stopCommands.value(PTZAction::move(PTZDirection::up)), 1);
    EXPECT_FALSE(stopCommands.contains(PTZAction::move(PTZDirection::down)));
    EXPECT_EQ(stopCommands.value(PTZAction::zoomIn()), 6);
    EXPECT_EQ(PTZAction::move(PTZDirection::downLeft).direction(), PTZDirection::downLeft);
    EXPECT_EQ(PTZAction::focusFar().direction(), std::nullopt);
    EXPECT_EQ(describe(PTZAction::move(PTZDirection::upRight)), QStringLiteral("move(upRight)"));
}

TEST(PTZPreset, EqualAndHashedOverAllThreeFields)
{
    const PTZPreset preset { QStringLiteral("3"), QStringLiteral("Gate"), false };
    const QList<PTZPreset> others = {
        { QStringLiteral("4"), QStringLiteral("Gate"), false },
        { QStringLiteral("3"), QStringLiteral("Door"), false },
        { QStringLiteral("3"), QStringLiteral("Gate"), true },
    };
    QSet<PTZPreset> set { preset };
    for (const PTZPreset &other : others) {
        EXPECT_NE(preset, other);
        set.insert(other);
    }
    EXPECT_EQ(set.size(), 4);
    EXPECT_TRUE(set.contains(PTZPreset { QStringLiteral("3"), QStringLiteral("Gate"), false }));
    EXPECT_EQ(PTZPreset::foscamBuiltInNames(),
              (QSet<QString> { QStringLiteral("TopMost"), QStringLiteral("BottomMost"),
                               QStringLiteral("LeftMost"), QStringLiteral("RightMost") }));
}

namespace {
// Presets written as "id" or "id:name" (the name tells apart two presets of one id).
QList<PTZPreset> presets(const QStringList &specs)
{
    QList<PTZPreset> list;
    for (const QString &spec : specs) {
        const QStringList parts = spec.split(u':');
        list.append({ parts[0], parts.value(1, parts[0]), false });
    }
    return list;
}

QStringList specs(const QList<PTZPreset> &list)
{
    QStringList out;
    for (const PTZPreset &preset : list)
        out.append(preset.name == preset.id ? preset.id : preset.id + u':' + preset.name);
    return out;
}
} // namespace

TEST(PTZPreset, OrderedPutsSavedIdsFirstAndKeepsTheDeviceOrderOtherwise)
{
    const struct
    {
        QStringList device;
        QStringList saved;
        QStringList expected;
    } rows[] = {
        { { "1", "2", "3" }, {}, { "1", "2", "3" } },
        { { "1", "2", "3" }, { "3", "1" }, { "3", "1", "2" } },
        { { "1", "2", "3" }, { "3", "1", "3" }, { "3", "1", "2" } },
        { { "1", "2", "3" }, { "2", "3", "2", "1" }, { "2", "3", "1" } },
        { { "1", "2", "3" }, { "9", "2" }, { "2", "1", "3" } },
        { { "5", "4", "3", "2", "1", "0" }, { "x" }, { "5", "4", "3", "2", "1", "0" } },
        { { "a:first", "b", "a:second" }, { "a" }, { "a:first", "a:second", "b" } },
        { {}, { "1" }, {} },
    };
    for (const auto &row : rows)
        EXPECT_EQ(specs(PTZPreset::ordered(presets(row.device), row.saved)), row.expected)
            << row.device.join(u',').toStdString() << " by " << row.saved.join(u',').toStdString();
}

TEST(PTZPreset, ListAfterASave)
{
    const struct
    {
        const char *what;
        QStringList current;
        QString saved;
        std::optional<QString> replaced;
        QStringList expected;
    } rows[] = {
        { "new preset appended", { "A", "B" }, "C", std::nullopt, { "A", "B", "C" } },
        { "into an empty list", {}, "A", std::nullopt, { "A" } },
        { "an existing id moves to the end",
          { "A", "B", "C" },
          "B:new",
          std::nullopt,
          { "A", "C", "B:new" } },
        { "replaced by a new id", { "A", "B", "C" }, "D", "B", { "A", "D", "C" } },
        { "replaced under its own id", { "A", "B", "C" }, "B:new", "B", { "A", "B:new", "C" } },
        { "only one entry of the kept id stays",
          { "A", "B", "B:twin", "C" },
          "B:new",
          "B",
          { "A", "B:new", "C" } },
        { "an older entry of the saved id goes",
          { "A", "B", "C", "D" },
          "D:new",
          "B",
          { "A", "D:new", "C" } },
        { "a replaced preset no longer listed", { "A", "C" }, "D", "B", { "A", "C", "D" } },
    };
    for (const auto &row : rows) {
        const std::optional<PTZPreset> replaced
            = row.replaced ? std::optional(presets({ *row.replaced }).first()) : std::nullopt;
        EXPECT_EQ(specs(PTZPreset::list(presets(row.current), presets({ row.saved }).first(), replaced)),
                  row.expected)
            << row.what;
    }
}

TEST(PTZLens, ComparedFieldByField)
{
    const PTZLensPosition zoom { 12, { 0, 100 } };
    EXPECT_EQ(zoom, (PTZLensPosition { 12, { 0, 100 } }));
    EXPECT_NE(zoom, (PTZLensPosition { 13, { 0, 100 } }));
    EXPECT_NE(zoom, (PTZLensPosition { 12, { 0, 99 } }));
    EXPECT_EQ(PTZLens {}, (PTZLens { std::nullopt, std::nullopt }));
    EXPECT_NE((PTZLens { zoom, std::nullopt }), (PTZLens { std::nullopt, zoom }));
    EXPECT_TRUE(zoom.range.contains(0) && zoom.range.contains(100) && !zoom.range.contains(101));
    const QSet<PTZLensAxis> axes { PTZLensAxis::zoom, PTZLensAxis::focus, PTZLensAxis::zoom };
    EXPECT_EQ(axes.size(), 2);
}

TEST(PTZFeatures, TheRouteCountsInEquality)
{
    const DirectTalkRoute route { QStringLiteral("127.0.0.1"), 88, QStringLiteral("admin"),
                                  QUuid(QStringLiteral("{11111111-1111-1111-1111-111111111111}")) };
    PTZFeatures plain;
    plain.panTilt = true;
    plain.talk = true;
    PTZFeatures routed = plain;
    routed.directTalk = route;
    EXPECT_NE(plain, routed);
    PTZFeatures otherLogin = routed;
    otherLogin.directTalk->credentialsOf = QUuid(QStringLiteral("{22222222-2222-2222-2222-222222222222}"));
    EXPECT_NE(routed, otherLogin);
    EXPECT_EQ(routed, PTZFeatures(routed));

    EXPECT_EQ(PTZFeatures {},
              (PTZFeatures { false, false, false, false, false, false, false, std::nullopt }));
    EXPECT_FALSE(PTZFeatures {}.offersControls());
    PTZFeatures talkOnly;
    talkOnly.talk = true;
    talkOnly.presets = true;
    talkOnly.speed = true;
    EXPECT_FALSE(talkOnly.offersControls());
    for (bool PTZFeatures::*flag :
         { &PTZFeatures::panTilt, &PTZFeatures::zoom, &PTZFeatures::focus, &PTZFeatures::settings }) {
        PTZFeatures features;
        features.*flag = true;
        EXPECT_TRUE(features.offersControls());
    }
}

/*
 * Text forms and rules for pan-tilt-zoom values. It covers direction names and their reverse
 * lookup, readable action descriptions, checks of a preset name against each naming family's
 * rules, and two operations on preset lists. ordered() arranges presets by a saved order of ids,
 * with unknown ones after the saved ones in device order. list() merges a just-saved preset into
 * the current list. The name checks walk code points with surrogates paired, so byte counts and
 * category tests see characters rather than UTF-16 units.
 */
#include "Model/PTZValues.h"

#include <QChar>
#include <QHash>

#include <algorithm>
#include <numeric>
#include <vector>

namespace daze {

QString rawValue(PTZDirection direction)
{
    switch (direction) {
    case PTZDirection::upLeft:
        return QStringLiteral("upLeft");
    case PTZDirection::up:
        return QStringLiteral("up");
    case PTZDirection::upRight:
        return QStringLiteral("upRight");
    case PTZDirection::left:
        return QStringLiteral("left");
    case PTZDirection::right:
        return QStringLiteral("right");
    case PTZDirection::downLeft:
        return QStringLiteral("downLeft");
    case PTZDirection::down:
        return QStringLiteral("down");
    case PTZDirection::downRight:
        return QStringLiteral("downRight");
    }
    Q_UNREACHABLE();
}

std::optional<PTZDirection> ptzDirection(const QString &text)
{
    // The match is exact and case-sensitive: "up" finds up, but "Up" finds nothing.
    for (const PTZDirection direction : kAllPTZDirections) {
        if (rawValue(direction) == text)
            return direction;
    }
    return std::nullopt;
}

QString describe(const PTZAction &action)
{
    switch (action.kind()) {
    case PTZAction::Kind::move:
        // For example, "move(upLeft)".
        return QStringLiteral("move(") + rawValue(*action.direction()) + u')';
    case PTZAction::Kind::zoomIn:
        return QStringLiteral("zoomIn");
    case PTZAction::Kind::zoomOut:
        return QStringLiteral("zoomOut");
    case PTZAction::Kind::focusNear:
        return QStringLiteral("focusNear");
    case PTZAction::Kind::focusFar:
        return QStringLiteral("focusFar");
    }
    Q_UNREACHABLE();
}

size_t qHash(const PTZAction &action, size_t seed) noexcept
{
    // A non-move hashes as direction -1, which no move has.
    const int direction = action.direction() ? static_cast<int>(*action.direction()) : -1;
    return qHashMulti(seed, static_cast<int>(action.kind()), direction);
}

namespace {

// Calls visit(codePoint) for each code point of the text, pairing surrogates; an unpaired
// surrogate is passed on as itself (category Cs), so the rules can refuse it.
template<typename Visit>
void forEachCodePoint(const QString &text, Visit visit)
{
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const QChar unit = text.at(i);
        char32_t codePoint = unit.unicode();
        // A high surrogate at the end of the text, or one followed by anything other than a low
        // surrogate, stays a lone code point in the surrogate range.
        if (unit.isHighSurrogate() && i + 1 < size && text.at(i + 1).isLowSurrogate()) {
            codePoint = QChar::surrogateToUcs4(unit, text.at(i + 1));
            ++i;
        }
        // Returning false from visit ends the walk, so a rule check stops at the first character
        // it refuses.
        if (!visit(codePoint))
            return;
    }
}

// The length of the text in UTF-8. An unpaired surrogate counts as the three bytes of the
// replacement character it would be sent as.
qsizetype utf8Length(const QString &text)
{
    qsizetype bytes = 0;
    forEachCodePoint(text, [&](char32_t codePoint) {
        // Standard UTF-8 widths: below U+0080 is 1 byte, below U+0800 is 2, below U+10000 is 3,
        // and above that is 4. A lone surrogate (U+D800 to U+DFFF) falls in the 3-byte branch.
        bytes += codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4;
        return true;
    });
    return bytes;
}

bool isFoscamNameCharacter(char32_t c)
{
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_';
}

constexpr int kFoscamNameMaxCharacters = 20;
constexpr int kNameMaxBytes = 31;

std::optional<QString> foscamProblem(const QString &name)
{
    bool allAllowed = true;
    // allAllowed keeps the verdict on the last character visited. The walk stops at the first
    // refusal, so it ends false exactly when some character is refused.
    forEachCodePoint(name, [&](char32_t c) {
        allAllowed = isFoscamNameCharacter(c);
        return allAllowed;
    });
    if (!allAllowed)
        return QStringLiteral("Use only letters A\u2013Z, digits and _ (no spaces).");
    // Every character is ASCII here, so UTF-16 units are characters.
    if (name.size() > kFoscamNameMaxCharacters)
        return QStringLiteral("Use at most ") + QString::number(kFoscamNameMaxCharacters)
            + QStringLiteral(" characters.");
    return std::nullopt;
}

std::optional<QString> byteLimitedProblem(const QString &name)
{
    // Length is checked before characters, so an overlong name that also holds a control character
    // reports only its length.
    if (utf8Length(name) > kNameMaxBytes)
        return QStringLiteral("The name is too long (at most ") + QString::number(kNameMaxBytes)
            + QStringLiteral(" bytes).");
    bool valid = true;
    forEachCodePoint(name, [&](char32_t c) {
        const QChar::Category category = QChar::category(c);
        valid = category != QChar::Other_Control && category != QChar::Other_Format
            && category != QChar::Other_Surrogate;
        return valid;
    });
    if (!valid)
        return QStringLiteral("The name has invalid characters.");
    return std::nullopt;
}

} // namespace

std::optional<QString> problem(PTZPresetNaming naming, const QString &name)
{
    // Empty is refused under every naming before the family rules run. Reolink and ONVIF share the
    // 31-byte rule, which also bars control, format and surrogate characters.
    if (name.isEmpty())
        return QStringLiteral("Enter a name.");
    switch (naming) {
    case PTZPresetNaming::foscam:
        return foscamProblem(name);
    case PTZPresetNaming::reolink:
    case PTZPresetNaming::onvif:
        return byteLimitedProblem(name);
    }
    Q_UNREACHABLE();
}

const QSet<QString> &PTZPreset::foscamBuiltInNames()
{
    static const QSet<QString> names = {
        QStringLiteral("TopMost"),
        QStringLiteral("BottomMost"),
        QStringLiteral("LeftMost"),
        QStringLiteral("RightMost"),
    };
    return names;
}

QList<PTZPreset> PTZPreset::ordered(const QList<PTZPreset> &presets, const QStringList &savedOrder)
{
    // The first place of a repeated id counts: fill from the back so earlier places win.
    QHash<QString, qsizetype> savedPosition;
    // With savedOrder ["b", "a", "b"], the back-to-front fill ends with b → 0 and a → 1, because
    // b's later place 2 is overwritten.
    for (qsizetype i = savedOrder.size() - 1; i >= 0; --i)
        savedPosition.insert(savedOrder.at(i), i);

    std::vector<qsizetype> keys(presets.size());
    for (qsizetype i = 0; i < presets.size(); ++i)
        keys[i] = savedPosition.value(presets.at(i).id, savedOrder.size() + i);

    std::vector<qsizetype> indices(presets.size());
    std::iota(indices.begin(), indices.end(), 0);
    // Sorting indices stably by key keeps device order among presets that share an id, and
    // therefore share a key.
    std::stable_sort(indices.begin(), indices.end(),
                     [&](qsizetype a, qsizetype b) { return keys[a] < keys[b]; });

    QList<PTZPreset> result;
    result.reserve(presets.size());
    for (const qsizetype index : indices)
        result.append(presets.at(index));
    return result;
}

QList<PTZPreset> PTZPreset::list(const QList<PTZPreset> &current, const PTZPreset &saved,
                                 const std::optional<PTZPreset> &replaced)
{
    // An older entry under the saved id goes, except the one being replaced when the device
    // kept the replaced preset's id.
    const bool keepOneUnderSavedID = replaced && replaced->id == saved.id;
    bool keptOne = false;
    QList<PTZPreset> kept;
    kept.reserve(current.size() + 1);
    // With current [x, s, y] and a saved preset s', with nothing replaced, the result is [x, y,
    // s']. When replacing s and the device kept id s, the first s stays in place and is swapped
    // below, giving [x, s', y].
    for (const PTZPreset &preset : current) {
        if (preset.id != saved.id) {
            kept.append(preset);
        } else if (keepOneUnderSavedID && !keptOne) {
            kept.append(preset);
            keptOne = true;
        }
    }
    // If the replaced preset's id is still in the list, the saved preset takes its position.
    // Otherwise the saved preset is appended at the end.
    if (replaced) {
        for (PTZPreset &preset : kept) {
            if (preset.id == replaced->id) {
                preset = saved;
                return kept;
            }
        }
    }
    kept.append(saved);
    return kept;
}

size_t qHash(const PTZPreset &preset, size_t seed) noexcept
{
    return qHashMulti(seed, preset.id, preset.name, preset.isBuiltIn);
}

} // namespace daze

#pragma once

#include "Model/CameraSetting.h"

#include <QHashFunctions>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <optional>

namespace daze {

// The eight move directions. The declaration order is also the list of all directions (rows of
// the direction pad, top to bottom), not compass order.
enum class PTZDirection { upLeft, up, upRight, left, right, downLeft, down, downRight };

inline constexpr std::array<PTZDirection, 8> kAllPTZDirections = {
    PTZDirection::upLeft, PTZDirection::up,       PTZDirection::upRight, PTZDirection::left,
    PTZDirection::right,  PTZDirection::downLeft, PTZDirection::down,    PTZDirection::downRight,
};

// "upLeft", "up", "upRight", "left", "right", "downLeft", "down", "downRight". The Lumora NVR
// server takes these texts as the move direction.
QString rawValue(PTZDirection direction);
// Exact, case-sensitive match with one of the eight raw values; nothing for any other text.
std::optional<PTZDirection> ptzDirection(const QString &rawValue);

inline size_t qHash(PTZDirection direction, size_t seed = 0) noexcept
{
    return ::qHash(static_cast<int>(direction), seed);
}

// One continuous action: it begins with PTZControlling::start() and lasts until stop() of an
// equal action. Two actions are equal when they are the same kind and, for a move, go the same
// way; only a move has a direction, so the default equality is exactly that rule.
class PTZAction
{
public:
    enum class Kind { move, zoomIn, zoomOut, focusNear, focusFar };

    static PTZAction move(PTZDirection direction) { return PTZAction(Kind::move, direction); }
    static PTZAction zoomIn() { return PTZAction(Kind::zoomIn, std::nullopt); }
    static PTZAction zoomOut() { return PTZAction(Kind::zoomOut, std::nullopt); }
    static PTZAction focusNear() { return PTZAction(Kind::focusNear, std::nullopt); }
    static PTZAction focusFar() { return PTZAction(Kind::focusFar, std::nullopt); }

    Kind kind() const { return m_kind; }
    // Present for a move only.
    std::optional<PTZDirection> direction() const { return m_direction; }

    bool operator==(const PTZAction &) const = default;

private:
    PTZAction(Kind kind, std::optional<PTZDirection> direction)
        : m_kind(kind)
        , m_direction(direction)
    { }

    Kind m_kind;
    std::optional<PTZDirection> m_direction;
};

// For logs and test failures: "move(upLeft)", "zoomIn", "zoomOut", "focusNear", "focusFar".
QString describe(const PTZAction &action);

size_t qHash(const PTZAction &action, size_t seed = 0) noexcept;

// The preset-naming rules of a device family. Foscam cameras and NVR channels report foscam,
// Reolink reports reolink, ONVIF reports onvif; a camera of the Lumora NVR server reports the
// family that the server named.
enum class PTZPresetNaming { foscam, reolink, onvif };

inline size_t qHash(PTZPresetNaming naming, size_t seed = 0) noexcept
{
    return ::qHash(static_cast<int>(naming), seed);
}

// Why a proposed preset name cannot be saved on a device of this family, as the sentence to
// show; nothing when it is acceptable. The name is judged exactly as typed (no trimming) and
// walked by Unicode code point, so a character outside the Basic Multilingual Plane counts once
// and an unpaired surrogate (which no encoding can carry to the device) is refused.
std::optional<QString> problem(PTZPresetNaming naming, const QString &name);

// One preset a device keeps. Identified by `id`; equal and hashed over all three fields.
struct PTZPreset
{
    // The device's own key: its token or number as text, or its name where the device knows
    // presets only by name.
    QString id;
    // What the user sees.
    QString name;
    // The device defines it by itself.
    bool isBuiltIn = false;

    bool operator==(const PTZPreset &) const = default;

    // "TopMost", "BottomMost", "LeftMost", "RightMost": the presets Foscam firmware makes by
    // itself. The Foscam and ONVIF drivers mark a preset with one of these names as built in.
    static const QSet<QString> &foscamBuiltInNames();

    // The device's presets in display order: those named in `savedOrder` first, in that order
    // (a repeated id counts at its first place), then all others in the device's order. Ids in
    // the saved order that no preset has are ignored.
    static QList<PTZPreset> ordered(const QList<PTZPreset> &presets, const QStringList &savedOrder);

    // The caller's list after `saved` was stored, replacing `replaced` when given: an older
    // entry under the saved id is dropped; the saved preset takes the place of the first entry
    // with the replaced id, or goes to the end when there is none.
    static QList<PTZPreset> list(const QList<PTZPreset> &current, const PTZPreset &saved,
                                 const std::optional<PTZPreset> &replaced);
};

size_t qHash(const PTZPreset &preset, size_t seed = 0) noexcept;

// The two lens axes that can be set to an absolute position.
enum class PTZLensAxis { zoom, focus };

inline size_t qHash(PTZLensAxis axis, size_t seed = 0) noexcept
{
    return ::qHash(static_cast<int>(axis), seed);
}

// Where one axis is, and the positions the device accepts (both bounds included).
struct PTZLensPosition
{
    int value = 0;
    CameraSetting::Range range;

    bool operator==(const PTZLensPosition &) const = default;
};

// The absolute zoom and focus positions; an absent axis has none the device reports.
struct PTZLens
{
    std::optional<PTZLensPosition> zoom;
    std::optional<PTZLensPosition> focus;

    bool operator==(const PTZLens &) const = default;
};

} // namespace daze

template<>
struct std::hash<daze::PTZAction>
{
    size_t operator()(const daze::PTZAction &action) const noexcept { return daze::qHash(action); }
};

template<>
struct std::hash<daze::PTZPreset>
{
    size_t operator()(const daze::PTZPreset &preset) const noexcept { return daze::qHash(preset); }
};

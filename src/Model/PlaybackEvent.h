#pragma once

#include <QHashFunctions>
#include <QString>

#include <array>
#include <optional>

namespace daze {

// One detection event of one camera as a recorder keeps it. All times are whole seconds since
// 1970-01-01 00:00:00 UTC.
struct PlaybackEvent
{
    // What was detected; also the vocabulary of the live detection alerts and tile badges.
    enum class Kind { person, vehicle, animal, motion, face, package };

    Kind kind = Kind::motion;
    quint32 start = 0;
    std::optional<quint32> end; // absent while it goes on, or when the recorder gives none
    qint64 id = 0; // the recorder's own identifier; fetches the event's snapshot
    bool hasSnapshot = false;

    bool operator==(const PlaybackEvent &) const = default;
};

// Declaration order, which is also the order every list of kinds is shown in.
inline constexpr std::array<PlaybackEvent::Kind, 6> kAllPlaybackEventKinds = {
    PlaybackEvent::Kind::person, PlaybackEvent::Kind::vehicle, PlaybackEvent::Kind::animal,
    PlaybackEvent::Kind::motion, PlaybackEvent::Kind::face,    PlaybackEvent::Kind::package,
};

// "person", "vehicle", "animal", "motion", "face", "package".
QString rawValue(PlaybackEvent::Kind kind);
// Exact, case-sensitive match with one of the six raw values; nothing for any other text.
std::optional<PlaybackEvent::Kind> playbackEventKind(const QString &rawValue);

inline size_t qHash(PlaybackEvent::Kind kind, size_t seed = 0) noexcept
{
    return ::qHash(static_cast<int>(kind), seed);
}

} // namespace daze

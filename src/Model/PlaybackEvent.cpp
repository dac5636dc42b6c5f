/*
 * Maps each detection kind to its fixed text and back. Parsing tests every kind in
 * kAllPlaybackEventKinds against rawValue(), so the two directions cannot drift apart.
 */
#include "Model/PlaybackEvent.h"

namespace daze {

QString rawValue(PlaybackEvent::Kind kind)
{
    switch (kind) {
    case PlaybackEvent::Kind::person:
        return QStringLiteral("person");
    case PlaybackEvent::Kind::vehicle:
        return QStringLiteral("vehicle");
    case PlaybackEvent::Kind::animal:
        return QStringLiteral("animal");
    case PlaybackEvent::Kind::motion:
        return QStringLiteral("motion");
    case PlaybackEvent::Kind::face:
        return QStringLiteral("face");
    case PlaybackEvent::Kind::package:
        return QStringLiteral("package");
    }
    Q_UNREACHABLE();
}

std::optional<PlaybackEvent::Kind> playbackEventKind(const QString &text)
{
    // This is a linear walk over six distinct texts, so the first hit is the only one. The
    // comparison is case-sensitive, so "Person" gives nothing.
    for (const PlaybackEvent::Kind kind : kAllPlaybackEventKinds) {
        if (rawValue(kind) == text)
            return kind;
    }
    return std::nullopt;
}

} // namespace daze

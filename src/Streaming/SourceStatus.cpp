/*
 * Maps each status case to its badge word and colour with exhaustive switches; the returns after
 * them are reached only by a Kind value outside the enumerators.
 */
#include "Streaming/SourceStatus.h"

namespace daze {

QString SourceStatus::badgeWord() const
{
    switch (m_kind) {
    case Kind::error:
        return QStringLiteral("error");
    case Kind::idle:
        return QStringLiteral("idle");
    case Kind::connecting:
        return QStringLiteral("connecting");
    case Kind::live:
        return QStringLiteral("live");
    case Kind::stalled:
        return QStringLiteral("stalled");
    }
    return {};
}

SourceStatus::BadgeColour SourceStatus::badgeColour() const
{
    switch (m_kind) {
    case Kind::error:
        return BadgeColour::red;
    case Kind::idle:
        return BadgeColour::grey;
    case Kind::connecting:
        return BadgeColour::yellow;
    case Kind::live:
        return BadgeColour::green;
    case Kind::stalled:
        return BadgeColour::orange;
    }
    return BadgeColour::grey;
}

} // namespace daze

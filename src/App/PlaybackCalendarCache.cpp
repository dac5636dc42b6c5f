/*
 * Entries live in one hash keyed by key(). entry() answers a copy of the stored entry, and store()
 * drops empty sets, so a month that answered nothing is asked again next time instead of being
 * cached.
 */
#include "App/PlaybackCalendarCache.h"

namespace daze {

QString PlaybackCalendarCache::key(const QString &groupID, int year, int month)
{
    return groupID + u'|' + QString::number(year * 100 + month);
}

std::optional<PlaybackCalendarCache::Entry> PlaybackCalendarCache::entry(const QString &key) const
{
    const auto found = m_entries.constFind(key);
    if (found == m_entries.constEnd())
        return std::nullopt;
    return *found;
}

void PlaybackCalendarCache::store(const QString &key, const QSet<int> &days, MonotonicTime fetched)
{
    if (days.isEmpty())
        return;
    m_entries.insert(key, Entry { days, fetched });
}

} // namespace daze

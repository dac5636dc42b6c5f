#pragma once

#include "Base/Clock.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <optional>

namespace daze {

// The recorded days of recorder months, shared by every playback model for the life of the
// process, so the recordings screen's calendar opens with the months a prefetch already asked.
// Keys are the recorder group's id + "|" + (year × 100 + month). Only non-empty answers are
// kept (an empty one may be a recorder that failed to answer); a later non-empty answer
// replaces an entry; nothing removes one. Main thread only.
class PlaybackCalendarCache
{
public:
    struct Entry
    {
        QSet<int> days; // 1...31
        MonotonicTime fetched; // on the clock of the model that stored it
    };

    static QString key(const QString &groupID, int year, int month);

    std::optional<Entry> entry(const QString &key) const;
    // Keeps the days under the key; an empty set is not kept.
    void store(const QString &key, const QSet<int> &days, MonotonicTime fetched);
    int size() const { return int(m_entries.size()); }
    // For tests and benchmarks that start from nothing.
    void clear() { m_entries.clear(); }

private:
    QHash<QString, Entry> m_entries;
};

} // namespace daze

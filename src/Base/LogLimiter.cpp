/*
 * Rate-limits log lines per key in fixed windows measured on the given Clock. admit() first closes
 * every window whose time has run out, reporting held-back counts and dropping silent keys. It
 * then counts the new message against its key's window. forget() drops one key and reports what it
 * held. All map access happens under one mutex; the clock is read before it is taken.
 */
#include "Base/LogLimiter.h"

namespace daze {

LogLimiter::LogLimiter(const Clock &clock, int linesPerWindow, std::chrono::seconds window)
    : m_clock(clock)
    , m_linesPerWindow(linesPerWindow)
    , m_window(window)
{ }

QString LogLimiter::heldLine(const Window &window) const
{
    return QStringLiteral("%1 more messages from %2 in the last %3 s were not shown")
        .arg(window.held)
        .arg(window.name)
        .arg(m_window.count());
}

std::vector<QString> LogLimiter::admit(const QString &key, const QString &name, const QString &message)
{
    std::vector<QString> lines;
    const MonotonicTime now = m_clock.now();
    std::lock_guard guard(m_lock);
    // Windows that ended: their counts are written, and keys silent for a whole window are
    // forgotten, so what comes and goes leaves nothing behind.
    for (auto it = m_windows.begin(); it != m_windows.end();) {
        Window &window = it->second;
        if (now - window.start < m_window) {
            ++it;
            continue;
        }
        if (window.held > 0)
            lines.push_back(heldLine(window));
        // The key being admitted is kept and reset even when it was silent, since it is used just
        // below.
        if (it->first != key && window.held == 0 && window.shown == 0) {
            it = m_windows.erase(it);
            continue;
        }
        window.start = now;
        window.shown = 0;
        window.held = 0;
        ++it;
    }
    auto [it, added] = m_windows.try_emplace(key, Window { now });
    Window &window = it->second;
    window.name = name;
    // With linesPerWindow 3, the first three messages pass, the third followed by the counting
    // notice, and from the fourth on only held grows.
    if (window.shown < m_linesPerWindow) {
        ++window.shown;
        lines.push_back(message);
        if (window.shown == m_linesPerWindow && m_linesPerWindow > 1)
            lines.push_back(QStringLiteral("(further messages from %1 are counted for %2 s)")
                                .arg(name)
                                .arg(m_window.count()));
    } else {
        ++window.held;
    }
    return lines;
}

std::optional<QString> LogLimiter::forget(const QString &key)
{
    std::lock_guard guard(m_lock);
    const auto found = m_windows.find(key);
    if (found == m_windows.end())
        return std::nullopt;
    std::optional<QString> line;
    if (found->second.held > 0)
        line = heldLine(found->second);
    m_windows.erase(found);
    return line;
}

} // namespace daze

#pragma once

#include "Base/Clock.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace daze {

// Keeps repeated trouble from flooding the log: per key (what the trouble concerns and what
// kind it is, e.g. one camera's decoder messages) the first `linesPerWindow` messages of each
// window pass (when more than one, the last followed by a notice that more are counted); the rest are
// counted, and the count is written once that window is over, with the next message of any key.
// So one key writes at most linesPerWindow + 2 lines a window, however often the trouble comes
// and however often what reports it is made anew. Thread-safe.
class LogLimiter
{
public:
    static constexpr std::chrono::seconds kDefaultWindow { 60 };

    LogLimiter(const Clock &clock, int linesPerWindow, std::chrono::seconds window = kDefaultWindow);

    // The lines to write for one message about `key`: the counts held back in windows that
    // have ended (this key's and those of keys that fell silent), then the message itself while
    // within the allowance. `name` says whose messages a count line speaks of.
    std::vector<QString> admit(const QString &key, const QString &name, const QString &message);
    // The key is gone for good: what it had held back, if anything, as a line to write.
    std::optional<QString> forget(const QString &key);

private:
    struct Window
    {
        MonotonicTime start;
        int shown = 0;
        std::int64_t held = 0;
        QString name;
    };
    QString heldLine(const Window &window) const;

    const Clock &m_clock;
    const int m_linesPerWindow;
    const std::chrono::seconds m_window;
    std::mutex m_lock;
    std::unordered_map<QString, Window> m_windows;
};

} // namespace daze

#pragma once

#include "Base/Clock.h"

#include <QLoggingCategory>
#include <QString>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace daze {

Q_DECLARE_LOGGING_CATEGORY(logFFmpeg) // "com.lumora.daze.ffmpeg"

// Keeps FFmpeg's own messages from flooding the log: a camera that sends garbage makes
// libavcodec complain about every packet, tens of thousands of lines a minute. Per source (the
// codec context that spoke, so per stream) the first kLinesPerWindow messages of each
// kWindow pass; the rest are counted, and the count is written once the window is over.
class FFmpegLogLimiter
{
public:
    static constexpr int kLinesPerWindow = 5;
    static constexpr std::chrono::seconds kWindow { 60 };

    explicit FFmpegLogLimiter(const Clock &clock);

    // The lines to write for one message of `source`: the message itself while within the
    // limit, and before it the count of what was held back in windows that have ended (for
    // this source and for sources that fell silent). Thread-safe.
    std::vector<QString> admit(const void *source, const QString &message);
    // The source is gone (its codec context is freed, and the address may be reused): what
    // it had held back, if anything, as a line to write.
    std::optional<QString> forget(const void *source);

private:
    struct Window
    {
        MonotonicTime start;
        int shown = 0;
        std::int64_t held = 0;
        QString name; // how the last message of the source began, for the count line
    };
    static QString heldLine(const Window &window);

    const Clock &m_clock;
    std::mutex m_lock;
    std::unordered_map<const void *, Window> m_windows;
};

// Sends FFmpeg's messages at warning level and above to logFFmpeg, through one process-wide
// limiter; everything below warning is dropped before it is formatted. Idempotent; every user
// of libavcodec calls it before opening a codec.
void installFFmpegLog();
// Called as a codec context is freed: writes what its stream had held back.
void forgetFFmpegLogSource(const void *source);

} // namespace daze

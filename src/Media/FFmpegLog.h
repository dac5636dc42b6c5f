#pragma once

#include "Base/Clock.h"
#include "Base/LogLimiter.h"

#include <QLoggingCategory>
#include <QString>

#include <chrono>
#include <optional>
#include <vector>

namespace daze {

Q_DECLARE_LOGGING_CATEGORY(logFFmpeg) // "com.lumora.daze.ffmpeg"

// Whose FFmpeg messages these are (a camera's stream, as its log lines name it), set as a codec
// context's `opaque`. Made by ffmpegLogSubject(); lives for the whole process.
using FFmpegLogSubject = const QString *;

// The subject of that name: the same pointer for the same name, so a camera keeps its subject
// across reconnects and decoder rebuilds. Thread-safe.
FFmpegLogSubject ffmpegLogSubject(const QString &name);

// Keeps FFmpeg's own messages from flooding the log: a camera that sends garbage makes
// libavcodec complain about every packet, tens of thousands of lines a minute, and every
// reconnect or change of parameter sets makes a new codec context. Per subject (a camera's
// stream, whatever context of it spoke), or per context when it has none, the first
// kLinesPerWindow messages of each kWindow pass; the rest are counted, and the count is written
// once the window is over.
class FFmpegLogLimiter
{
public:
    static constexpr int kLinesPerWindow = 5;
    static constexpr std::chrono::seconds kWindow = LogLimiter::kDefaultWindow;

    explicit FFmpegLogLimiter(const Clock &clock);

    // The lines to write for one message of an untagged `source` (a codec context without a
    // subject): the message itself while within the limit, and before it the count of what was
    // held back in windows that have ended. Thread-safe.
    std::vector<QString> admit(const void *source, const QString &message);
    // The same for a message of a context tagged with `subject`.
    std::vector<QString> admit(FFmpegLogSubject subject, const QString &message);
    // The untagged source is gone (its codec context is freed, and the address may be reused):
    // what it had held back, if anything, as a line to write.
    std::optional<QString> forget(const void *source);

private:
    LogLimiter m_limiter;
};

// Sends FFmpeg's messages at warning level and above to logFFmpeg, through one process-wide
// limiter; everything below warning is dropped before it is formatted. Idempotent; every user
// of libavcodec calls it before opening a codec.
void installFFmpegLog();
// Called as a codec context is freed: writes what its stream had held back.
void forgetFFmpegLogSource(const void *source);
// The clock of the process-wide limiter's windows (tests); the system clock until then.
void setFFmpegLogClock(Clock &clock);

} // namespace daze

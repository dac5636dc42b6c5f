#include "Media/FFmpegLog.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstdio>

namespace daze {

Q_LOGGING_CATEGORY(logFFmpeg, "com.lumora.daze.ffmpeg", QtInfoMsg)

FFmpegLogLimiter::FFmpegLogLimiter(const Clock &clock)
    : m_clock(clock)
{ }

QString FFmpegLogLimiter::heldLine(const Window &window)
{
    return QStringLiteral("%1 more messages from %2 in the last %3 s were not shown")
        .arg(window.held)
        .arg(window.name)
        .arg(kWindow.count());
}

std::vector<QString> FFmpegLogLimiter::admit(const void *source, const QString &message)
{
    std::vector<QString> lines;
    const MonotonicTime now = m_clock.now();
    std::lock_guard guard(m_lock);
    // Windows that ended: their counts are written, and sources silent for a whole window are
    // forgotten, so streams that come and go leave nothing behind.
    for (auto it = m_windows.begin(); it != m_windows.end();) {
        Window &window = it->second;
        if (now - window.start < kWindow) {
            ++it;
            continue;
        }
        if (window.held > 0)
            lines.push_back(heldLine(window));
        if (it->first != source && window.held == 0 && window.shown == 0) {
            it = m_windows.erase(it);
            continue;
        }
        window.start = now;
        window.shown = 0;
        window.held = 0;
        ++it;
    }
    auto [it, added] = m_windows.try_emplace(source, Window { now });
    Window &window = it->second;
    window.name = message.section(QLatin1Char(']'), 0, 0).mid(1);
    if (window.name.isEmpty())
        window.name = QStringLiteral("FFmpeg");
    if (window.shown < kLinesPerWindow) {
        ++window.shown;
        lines.push_back(message);
        if (window.shown == kLinesPerWindow)
            lines.push_back(QStringLiteral("(further messages from %1 are counted for %2 s)")
                                .arg(window.name)
                                .arg(kWindow.count()));
    } else {
        ++window.held;
    }
    return lines;
}

std::optional<QString> FFmpegLogLimiter::forget(const void *source)
{
    std::lock_guard guard(m_lock);
    const auto found = m_windows.find(source);
    if (found == m_windows.end())
        return std::nullopt;
    std::optional<QString> line;
    if (found->second.held > 0)
        line = heldLine(found->second);
    m_windows.erase(found);
    return line;
}

namespace {

FFmpegLogLimiter &limiter()
{
    // Never destroyed: decoder threads may still log while the process exits.
    static auto *instance = new FFmpegLogLimiter(Clock::system());
    return *instance;
}

void route(void *context, int level, const char *format, va_list arguments)
{
    if (level > AV_LOG_WARNING)
        return;
    // FFmpeg may send a line in pieces; the prefix goes only on a line's first piece.
    thread_local int printPrefix = 1;
    thread_local QByteArray pending;
    char piece[1024];
    va_list copy;
    va_copy(copy, arguments);
    av_log_format_line2(context, level, format, copy, piece, sizeof piece, &printPrefix);
    va_end(copy);
    pending += piece;
    if (!pending.endsWith('\n') && pending.size() < 4096)
        return;
    const QString message = QString::fromUtf8(pending).trimmed();
    pending.clear();
    if (message.isEmpty())
        return;
    // The source is the object that spoke (a stream's codec context), else the format string.
    const void *source = context ? context : static_cast<const void *>(format);
    for (const QString &line : limiter().admit(source, message)) {
        if (level <= AV_LOG_ERROR)
            qCWarning(logFFmpeg).noquote() << "error:" << line;
        else
            qCWarning(logFFmpeg).noquote() << line;
    }
}

} // namespace

void forgetFFmpegLogSource(const void *source)
{
    if (const auto line = limiter().forget(source))
        qCWarning(logFFmpeg).noquote() << *line;
}

void installFFmpegLog()
{
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_WARNING);
        av_log_set_callback(&route);
    });
}

} // namespace daze

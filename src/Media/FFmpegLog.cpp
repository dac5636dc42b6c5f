#include "Media/FFmpegLog.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <set>

namespace daze {

Q_LOGGING_CATEGORY(logFFmpeg, "com.lumora.daze.ffmpeg", QtInfoMsg)

namespace {

QString keyOf(const void *source)
{
    return QStringLiteral("context ") + QString::number(quintptr(source), 16);
}

} // namespace

FFmpegLogSubject ffmpegLogSubject(const QString &name)
{
    // Never destroyed, never shrinks: one entry per stream name the process ever decoded.
    static std::mutex lock;
    static auto *subjects = new std::set<QString>;
    std::lock_guard guard(lock);
    return &*subjects->insert(name).first;
}

FFmpegLogLimiter::FFmpegLogLimiter(const Clock &clock)
    : m_limiter(clock, kLinesPerWindow, kWindow)
{ }

std::vector<QString> FFmpegLogLimiter::admit(const void *source, const QString &message)
{
    QString name = message.section(QLatin1Char(']'), 0, 0).mid(1);
    if (name.isEmpty())
        name = QStringLiteral("FFmpeg");
    return m_limiter.admit(keyOf(source), name, message);
}

std::vector<QString> FFmpegLogLimiter::admit(FFmpegLogSubject subject, const QString &message)
{
    return m_limiter.admit(QStringLiteral("subject ") + *subject, *subject, message);
}

std::optional<QString> FFmpegLogLimiter::forget(const void *source)
{
    return m_limiter.forget(keyOf(source));
}

namespace {

// The process-wide limiter's clock: the system's, or a test's.
class LogClock final : public Clock
{
public:
    std::atomic<Clock *> target { &Clock::system() };

    MonotonicTime now() const override { return target.load()->now(); }
    QDateTime wallNow() const override { return target.load()->wallNow(); }
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override
    {
        return target.load()->sleep(duration);
    }
};

LogClock &logClock()
{
    static auto *instance = new LogClock;
    return *instance;
}

FFmpegLogLimiter &limiter()
{
    // Never destroyed: decoder threads may still log while the process exits.
    static auto *instance = new FFmpegLogLimiter(logClock());
    return *instance;
}

// The subject a codec context was tagged with, if the speaker is one.
FFmpegLogSubject subjectOf(void *context)
{
    if (!context || *static_cast<const AVClass *const *>(context) != avcodec_get_class())
        return nullptr;
    return static_cast<FFmpegLogSubject>(static_cast<AVCodecContext *>(context)->opaque);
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
    // The camera whose context spoke; else the object that spoke, else the format string.
    const void *source = context ? context : static_cast<const void *>(format);
    const FFmpegLogSubject subject = subjectOf(context);
    const std::vector<QString> lines
        = subject ? limiter().admit(subject, message) : limiter().admit(source, message);
    for (const QString &line : lines) {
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

void setFFmpegLogClock(Clock &clock)
{
    logClock().target = &clock;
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

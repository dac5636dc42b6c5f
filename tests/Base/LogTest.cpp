#include "Base/LiveLog.h"
#include "Base/LogRedaction.h"
#include "Base/MemoryLog.h"
#include "Base/PlaybackLog.h"
#include "support/TestSupport.h"

#include <QRegularExpression>

#include <mutex>
#include <vector>

using namespace daze;
using namespace std::chrono_literals;

namespace {

// Captures every log line (category and text) while it exists.
class CapturedLog
{
public:
    struct Line
    {
        QString category;
        QtMsgType type;
        QString text;
    };

    CapturedLog()
    {
        s_current = this;
        m_previous = qInstallMessageHandler(&CapturedLog::handle);
    }
    ~CapturedLog()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }

    std::vector<Line> lines() const
    {
        std::lock_guard guard(m_mutex);
        return m_lines;
    }
    size_t count(const QString &category) const
    {
        size_t n = 0;
        for (const Line &line : lines())
            n += line.category == category;
        return n;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        std::lock_guard guard(s_current->m_mutex);
        s_current->m_lines.push_back({ QString::fromUtf8(context.category), type, text });
    }

    static inline CapturedLog *s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
    mutable std::mutex m_mutex;
    std::vector<Line> m_lines;
};

TEST(LogFacades, WriteOneInfoLineAsItStandsUnderTheirCategory)
{
    CapturedLog log;
    LiveLog::info(QStringLiteral("Porch (10.0.0.7 sub): connected"));
    PlaybackLog::info(QStringLiteral("nvr 10.0.0.9: \"quoted\" text"));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].category, QStringLiteral("com.lumora.daze.live"));
    EXPECT_EQ(lines[0].type, QtInfoMsg);
    EXPECT_EQ(lines[0].text, QStringLiteral("Porch (10.0.0.7 sub): connected"));
    EXPECT_EQ(lines[1].category, QStringLiteral("com.lumora.daze.playback"));
    EXPECT_EQ(lines[1].text, QStringLiteral("nvr 10.0.0.9: \"quoted\" text"));
}

TEST(LogFacades, LiveSourceNameCarriesHostAndStream)
{
    EXPECT_EQ(LiveLog::sourceName(QStringLiteral("Porch"), QStringLiteral("10.0.0.7"), true),
              QStringLiteral("Porch (10.0.0.7 sub)"));
    EXPECT_EQ(LiveLog::sourceName(QStringLiteral("Garage"), QStringLiteral("cam.local"), false),
              QStringLiteral("Garage (cam.local main)"));
}

TEST(LogFacades, NeverWriteCredentials)
{
    struct Case
    {
        const char *in;
        const char *out;
    };
    const Case cases[] = {
        { "connect rtsp://admin:s3cret@10.0.0.7:554/videoMain failed",
          "connect rtsp://10.0.0.7:554/videoMain failed" },
        { "rtsps://user:p@ss@nvr.local/live/1/main", "rtsps://nvr.local/live/1/main" },
        { "GET /cgi-bin/CGIProxy.fcgi?cmd=getDevInfo&usr=admin&pwd=hunter2 failed",
          "GET /cgi-bin/CGIProxy.fcgi?cmd=getDevInfo&usr=admin&pwd=<redacted> failed" },
        { "POST /api.cgi?cmd=Search&token=abc123", "POST /api.cgi?cmd=Search&token=<redacted>" },
        { "Password=abc Token=def", "Password=<redacted> Token=<redacted>" },
        { "Porch (10.0.0.7 sub): stream stalled for 5 s", "Porch (10.0.0.7 sub): stream stalled for 5 s" },
        { "mail me@example.com about x=1", "mail me@example.com about x=1" },
    };
    for (const Case &c : cases)
        EXPECT_EQ(redactSecrets(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;

    CapturedLog log;
    LiveLog::info(QStringLiteral("rtsp://admin:s3cret@10.0.0.7/"));
    PlaybackLog::info(QStringLiteral("rtsp://admin:s3cret@10.0.0.7/"));
    for (const auto &line : log.lines())
        EXPECT_FALSE(line.text.contains(QStringLiteral("s3cret"))) << line.text.toStdString();
}

TEST(MemoryLog, LineIsWholeMebibytes)
{
    EXPECT_EQ(MemoryLog::line(184ll << 20), QStringLiteral("memory: 184 MB"));
    EXPECT_EQ(MemoryLog::line((184ll << 20) + (1 << 20) - 1), QStringLiteral("memory: 184 MB"));
    const auto resident = MemoryLog::residentBytes();
    ASSERT_TRUE(resident);
    EXPECT_GT(*resident, 1 << 20);
}

// The first line comes at once on start, then one per interval; nothing after stop.
TEST(MemoryLog, LogsAtOnceThenEveryIntervalUntilStopped)
{
    CapturedLog log;
    const QString live = QStringLiteral("com.lumora.daze.live");
    MemoryLog memory(nullptr, 30ms);
    memory.start();
    ASSERT_EQ(log.count(live), 1u);
    memory.start(); // already running: no second line, no second timer
    EXPECT_EQ(log.count(live), 1u);
    ASSERT_TRUE(test::waitUntil([&] { return log.count(live) >= 3; }, 30s));
    memory.stop();
    const size_t written = log.count(live);
    test::spinFor(120ms);
    EXPECT_EQ(log.count(live), written);

    static const QRegularExpression shape(QStringLiteral("^memory: \\d+ MB$"));
    for (const auto &line : log.lines())
        EXPECT_TRUE(shape.match(line.text).hasMatch()) << line.text.toStdString();
}

} // namespace

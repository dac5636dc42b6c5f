/*
 * Helpers for camera-source tests. StatusRecorder keeps every status a source publishes, stamped
 * with a time from a supplied clock, and can list or count those statuses. LiveLogCapture installs
 * a process-wide Qt message handler for its lifetime and keeps only messages from one logging
 * category. PrintTo lets gtest print a SourceStatus as its badge word, adding the quoted error
 * text when the status is an error.
 */
#pragma once

#include "Base/Cancellation.h"
#include "Base/Clock.h"
#include "Streaming/CameraSource.h"

#include "support/TestClocks.h"
#include "support/TestSupport.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <functional>
#include <mutex>
#include <vector>

namespace daze::test {

// Every status a source published, in order, with the time it was published.
struct StatusRecord
{
    SourceStatus status;
    double at = 0; // seconds on the recorder's clock
};

class StatusRecorder
{
public:
    // The connection's context object is the source, not the recorder, so the lambda's captured
    // `this` must stay valid for as long as the source can emit.
    StatusRecorder(VideoCameraSource *source, std::function<double()> clock)
    {
        QObject::connect(source, &VideoCameraSource::statusChanged, source,
                         [this, clock](const SourceStatus &status) {
                             records.push_back({ status, clock() });
                         });
    }
    std::vector<SourceStatus> statuses() const
    {
        std::vector<SourceStatus> out;
        for (const StatusRecord &record : records)
            out.push_back(record.status);
        return out;
    }
    // Each match adds 1 because the bool comparison converts to 0 or 1.
    size_t count(SourceStatus::Kind kind) const
    {
        size_t n = 0;
        for (const StatusRecord &record : records)
            n += record.status.kind() == kind;
        return n;
    }
    std::vector<StatusRecord> records;
};

// The lines of the "live" log written while it exists.
class LiveLogCapture
{
public:
    // s_current is set before the handler is installed, so handle() never runs with a null
    // pointer. Only one capture can be active at a time, because a nested capture would overwrite
    // s_current and its destructor would null it.
    LiveLogCapture()
    {
        s_current = this;
        m_previous = qInstallMessageHandler(&LiveLogCapture::handle);
    }
    ~LiveLogCapture()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    std::vector<QString> lines() const
    {
        std::lock_guard guard(m_mutex);
        return m_lines;
    }

private:
    // Messages from other categories are dropped here and are not passed on to the previous
    // handler. The mutex is there because Qt can call the handler from whichever thread logs.
    static void handle(QtMsgType, const QMessageLogContext &context, const QString &text)
    {
        if (QByteArray(context.category) != "com.lumora.daze.live")
            return;
        std::lock_guard guard(s_current->m_mutex);
        s_current->m_lines.push_back(text);
    }

    static inline LiveLogCapture *s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
    mutable std::mutex m_mutex;
    std::vector<QString> m_lines;
};

} // namespace daze::test

namespace daze {
inline void PrintTo(const SourceStatus &status, std::ostream *os)
{
    *os << status.badgeWord().toStdString();
    if (status.isError())
        *os << "(\"" << status.errorText().toStdString() << "\")";
}
} // namespace daze

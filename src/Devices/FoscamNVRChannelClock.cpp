/*
 * Sets a camera's clock through a Foscam NVR. syncClock packs the connection details, the
 * requested date and the clock reading at the call into a Job and queues it on the process-wide
 * gate. When the gate reaches it, setClock opens a control session and moves the date on by the
 * time spent waiting. It then hands FoscamClockSync::run a command callback that sends each clock
 * command through the NVR's forward call for this channel. The session is closed before either the
 * report or the failure leaves setClock, so the gate only moves on once the session is gone.
 */
#include "Devices/FoscamNVRChannelClock.h"

#include "Base/Clock.h"
#include "Base/SerialGate.h"
#include "Model/CameraManagementError.h"
#include "Protocols/Foscam/FoscamClockSync.h"
#include "Protocols/NVR/NVRControlSession.h"

#include <QLoggingCategory>

#include <chrono>
#include <exception>
#include <memory>

namespace daze {

Q_LOGGING_CATEGORY(logNVRClock, "com.lumora.daze.nvr.clock")

namespace {

// One clock command through the NVR: the camera's own result read like its CGI's.
QCoro::Task<FoscamFields> forwarded(NVRControlSession *session, int channel, QString name,
                                    FoscamParameters parameters)
{
    // The command goes out as the "name&k=v…" text built by commandText, addressed to this
    // channel; answer.result is optional.
    const NVRControlCodec::Response answer
        = co_await session->forward(FoscamNVRChannelClock::commandText(name, parameters), channel);
    // A missing result or a result of 0 counts as success. Example: result -2 throws
    // authenticationFailed; result 5 on "setSystemTime" throws rejected with "setSystemTime:
    // result 5".
    if (answer.result && *answer.result != 0) {
        if (*answer.result == -2)
            throw CameraManagementError::authenticationFailed(CameraVendor::foscam);
        throw CameraManagementError::rejected(
            CameraVendor::foscam, name + QStringLiteral(": result ") + QString::number(*answer.result));
    }
    // The fields go back to FoscamClockSync exactly as the forwarded answer carried them.
    co_return answer.fields;
}

// Everything setClock needs, copied into the gate's operation by value, so a queued job does not
// refer back to the FoscamNVRChannelClock that made it.
struct Job
{
    QString host;
    quint16 port = 0;
    QString username;
    QString password;
    int channel = 0;
    QDateTime date;
    QTimeZone timeZone;
    // The clock reading taken in syncClock, before the gate wait; the wait below is measured from
    // it.
    MonotonicTime submitted;
    Clock *clock = nullptr;
};

// Inside the gate: open, set, close (always, and before the gate moves on).
QCoro::Task<ClockSyncReport> setClock(Job job)
{
    // The session opens with the shared context, but with the job's clock in place of the
    // context's own.
    NVRWire::OpenContext context = NVRWire::OpenContext::shared();
    context.clock = job.clock;
    const std::unique_ptr<NVRControlSession> session
        = co_await NVRControlSession::open(job.host, job.port, job.username, job.password, context);
    // The time of this clock's own turn: the wait at the gate and the opening count.
    const auto waited
        = std::chrono::duration_cast<std::chrono::milliseconds>(job.clock->now() - job.submitted);
    // Example: date 12:00:00.000, submitted at 1000 ms, now at 3500 ms; waited is 2500, so the
    // target is 12:00:02.500.
    const QDateTime target = job.date.addMSecs(waited.count());
    // The command lambda holds a plain pointer. It stays valid because run is awaited to the end
    // before the session is closed and destroyed.
    NVRControlSession *const raw = session.get();
    const int channel = job.channel;
    FoscamClockSync::Command command = [raw, channel](QString name, FoscamParameters parameters) {
        return forwarded(raw, channel, std::move(name), std::move(parameters));
    };
    // The failure is kept rather than left to propagate, so the session is closed on both the
    // success and the failure path before setClock returns.
    std::exception_ptr failure;
    std::optional<ClockSyncReport> report;
    try {
        report = co_await FoscamClockSync::run(target, job.timeZone, std::move(command), job.clock);
    } catch (...) {
        failure = std::current_exception();
    }
    // Closing is immediate (both sockets aborted): the next clock's session cannot overlap it.
    session->close();
    if (failure) {
        qCInfo(logNVRClock).noquote() << "NVR" << job.host << "channel" << channel << "- clock not set";
        std::rethrow_exception(failure);
    }
    // report is always set here, because failure is empty only when run returned normally.
    co_return std::move(*report);
}

} // namespace

// A null clock means the system clock.
FoscamNVRChannelClock::FoscamNVRChannelClock(QString host, quint16 apiPort, QString username,
                                             QString password, int channel, Clock *clock)
    : m_host(std::move(host))
    , m_apiPort(apiPort)
    , m_username(std::move(username))
    , m_password(std::move(password))
    , m_channel(channel)
    , m_clock(clock ? clock : &Clock::system())
{ }

SerialGate &FoscamNVRChannelClock::gate()
{
    // Created on the first call (function-local statics initialise once) and never deleted.
    static SerialGate *const shared = new SerialGate; // lives for the whole process
    return *shared;
}

// Values are appended unescaped. Example: ("setSystemTime", {{"timeZone","-3600"},{"dst","0"}})
// gives "setSystemTime&timeZone=-3600&dst=0"; an empty list gives "setSystemTime".
QString FoscamNVRChannelClock::commandText(const QString &name,
                                           const QList<QPair<QString, QString>> &parameters)
{
    QString text = name;
    for (const auto &[key, value] : parameters)
        text += u'&' + key + u'=' + value;
    return text;
}

QCoro::Task<DetectedCamera> FoscamNVRChannelClock::detect()
{
    // The throw is caught by the coroutine and reaches the caller when it awaits the task; the
    // co_return only makes this function a coroutine.
    throw CameraManagementError::notSupported();
    co_return {};
}

QCoro::Task<ClockSyncReport> FoscamNVRChannelClock::syncClock(QDateTime date, QTimeZone timeZone)
{
    // now() is read here, before any waiting at the gate, so setClock can add the whole wait.
    Job job { m_host,          m_apiPort,           m_username,     m_password, m_channel,
              std::move(date), std::move(timeZone), m_clock->now(), m_clock };
    SerialGate::Operation<ClockSyncReport> operation = [job]() { return setClock(job); };
    // Clock jobs from every channel of every NVR queue behind one another at this one gate.
    co_return co_await gate().run(std::move(operation));
}

QCoro::Task<> FoscamNVRChannelClock::rename(QString)
{
    throw CameraManagementError::notSupported();
    co_return;
}

QCoro::Task<std::optional<OverlaySettings>> FoscamNVRChannelClock::overlay()
{
    // Unlike the setters, this reports "no overlay" instead of failing.
    co_return std::nullopt;
}

QCoro::Task<> FoscamNVRChannelClock::setOverlay(OverlaySettings)
{
    throw CameraManagementError::notSupported();
    co_return;
}

} // namespace daze

/*
 * Implements the scripted PTZ fake. Every call first goes through begin(), which logs its line and
 * notes any breach of the callers' order. It then keeps a Running guard alive for the rest of the
 * call, waits at the gate, and only after that throws a scripted failure or hands back a copy of
 * the scripted answer. The active action is state shared by start(), stop() and close(), and the
 * closed flag set by close() is checked by every later call. close() never consults the scripted
 * failures.
 */
#include "support/FakePTZControlling.h"

namespace daze::test {

namespace {
// Gives a setting value the text used in the call log, such as "on" for a toggle or the current
// number of a level. std::visit needs an overload for every alternative the variant can hold, so a
// new alternative without one does not compile.
QString describe(const CameraSetting::Value &value)
{
    struct Describe
    {
        QString operator()(const CameraSetting::Toggle &toggle) const
        {
            return toggle.on ? QStringLiteral("on") : QStringLiteral("off");
        }
        QString operator()(const CameraSetting::Choice &choice) const { return choice.current; }
        QString operator()(const CameraSetting::Level &level) const { return QString::number(level.current); }
        QString operator()(const CameraSetting::Action &) const { return QStringLiteral("action"); }
    };
    return std::visit(Describe {}, value);
}

QString axisText(PTZLensAxis axis)
{
    return axis == PTZLensAxis::zoom ? QStringLiteral("zoom") : QStringLiteral("focus");
}
} // namespace

FakePTZControlling::FakePTZControlling()
    : saveAnswer([](const QString &name, const std::optional<PTZPreset> &) {
        return PTZPreset { name, name, false };
    })
{ }

FakePTZControlling::~FakePTZControlling() = default;

void FakePTZControlling::begin(const QString &operation, const QString &line)
{
    // These checks run before the caller builds its Running guard, so m_running counts only other
    // calls still in flight. For example, while presets() is held at the gate, a goTo(3) logs
    // "goTo(3) while another call runs".
    if (m_closed)
        m_violations.append(line + QStringLiteral(" after close"));
    if (m_running > 0)
        m_violations.append(line + QStringLiteral(" while another call runs"));
    if (operation == QLatin1String("close") && m_activeAction)
        m_violations.append(line + QStringLiteral(" with ") + daze::describe(*m_activeAction)
                            + QStringLiteral(" still active"));
    m_calls.append(line);
}

void FakePTZControlling::throwIfFailing(const QString &operation) const
{
    // Each failing operation's stored error is rethrown on every call until clearFailure() removes
    // it.
    if (const auto failure = m_failures.find(operation); failure != m_failures.end())
        std::rethrow_exception(*failure);
}

QCoro::Task<PTZFeatures> FakePTZControlling::features()
{
    begin(QStringLiteral("features"), QStringLiteral("features"));
    // The guard lives in the coroutine frame, so the count stays raised across the gate wait and
    // drops when the call returns or throws.
    Running running(m_running);
    co_await m_gate.pass(QStringLiteral("features"));
    // The failure is thrown only after the gate, so a held call that is scripted to fail has
    // already been logged and throws once it is released.
    throwIfFailing(QStringLiteral("features"));
    // A copy: co_return of a member would move the scripted answer out of it.
    PTZFeatures answer = featuresAnswer;
    co_return answer;
}

QCoro::Task<QList<PTZPreset>> FakePTZControlling::presets()
{
    begin(QStringLiteral("presets"), QStringLiteral("presets"));
    Running running(m_running);
    co_await m_gate.pass(QStringLiteral("presets"));
    throwIfFailing(QStringLiteral("presets"));
    // A copy: co_return of a member would move the scripted answer out of it.
    QList<PTZPreset> answer = presetsAnswer;
    co_return answer;
}

QCoro::Task<> FakePTZControlling::start(PTZAction action, double speed)
{
    // Builds a line like "start(move(up), 0.5)". The same line prefixes any violation noted below.
    const QString line = QStringLiteral("start(") + daze::describe(action) + QStringLiteral(", ")
        + QString::number(speed) + u')';
    begin(QStringLiteral("start"), line);
    // A start while another action is active is only noted. The new action still replaces the old
    // one as the active action.
    if (m_activeAction)
        m_violations.append(line + QStringLiteral(" while ") + daze::describe(*m_activeAction)
                            + QStringLiteral(" is active"));
    // Active even when the device refuses it: the caller still owes the stop.
    m_activeAction = action;
    Running running(m_running);
    co_await m_gate.pass(QStringLiteral("start"));
    throwIfFailing(QStringLiteral("start"));
}

QCoro::Task<> FakePTZControlling::stop(PTZAction action)
{
    const QString line = QStringLiteral("stop(") + daze::describe(action) + u')';
    begin(QStringLiteral("stop"), line);
    // Only a stop of the same action clears it. A mismatched stop leaves the old action active, so
    // a later close() also reports it.
    if (m_activeAction != action)
        m_violations.append(line + QStringLiteral(" without an equal start"));
    else
        m_activeAction.reset();
    Running running(m_running);
    co_await m_gate.pass(QStringLiteral("stop"));
    throwIfFailing(QStringLiteral("stop"));
}

QCoro::Task<> FakePTZControlling::goTo(PTZPreset preset)
{
    begin(QStringLiteral("goTo"), QStringLiteral("goTo(") + preset.id + u')');
    Running running(m_running);
    co_await m_gate.pass(QStringLiteral("goTo"));
    throwIfFailing(QStringLiteral("goTo"));
}

QCoro::Task<PTZPreset> FakePTZControlling::savePreset(QString name, std::optional<PTZPreset> replacing)
{
    begin(QStringLiteral("savePreset"),
          QStringLiteral("savePreset(") + name
              + (replacing ? QStringLiteral(", replacing ") + replacing->id : QString()) + u')');
    Running running(m_running);
    co_await m_gate.pass(QStringLiteral("savePreset"));
    throwIfFailing(QStringLiteral("savePreset"));
    // The answer is computed after the gate from the requested name and replacement, so a test can
    // change saveAnswer while the call is held.
    co_return saveAnswer(name, replacing);
}

QCoro::Task<> FakePTZControlling::deletePreset(PTZPreset preset)
{
    begin(QStringLiteral("deletePreset"), QStringLiteral("deletePreset(") + preset.id + u')');
    Running running(m_running);
    co_await m_gate.pass(QStringLiteral("deletePreset"));
    throwIfFailing(QStringLiteral("deletePreset"));
}

QCoro::Task<PTZLens> FakePTZControlling::lens()
{
    begin(QStringLiteral("lens"), QStringLiteral("lens"));
    Running running(m_running);
    co_await m_gate.pass(QStringLiteral("lens"));
    throwIfFailing(QStringLiteral("lens"));
    // A copy: co_return of a member would move the scripted answer out of it.
    PTZLens answer = lensAnswer;
    co_return answer;
}

QCoro::Task<> FakePTZControlling::setLens(PTZLensAxis axis, int position)
{
    begin(QStringLiteral("setLens"),
          QStringLiteral("setLens(") + axisText(axis) + QStringLiteral(", ") + QString::number(position)
              + u')');
    Running running(m_running);
    co_await m_gate.pass(QStringLiteral("setLens"));
    throwIfFailing(QStringLiteral("setLens"));
}

QCoro::Task<QList<CameraSetting>> FakePTZControlling::settings()
{
    begin(QStringLiteral("settings"), QStringLiteral("settings"));
    Running running(m_running);
    co_await m_gate.pass(QStringLiteral("settings"));
    throwIfFailing(QStringLiteral("settings"));
    // A copy: co_return of a member would move the scripted answer out of it.
    QList<CameraSetting> answer = settingsAnswer;
    co_return answer;
}

QCoro::Task<> FakePTZControlling::change(CameraSettingID setting, CameraSetting::Value value)
{
    begin(QStringLiteral("change"),
          QStringLiteral("change(") + toText(setting) + QStringLiteral(", ") + describe(value) + u')');
    Running running(m_running);
    co_await m_gate.pass(QStringLiteral("change"));
    throwIfFailing(QStringLiteral("change"));
}

QCoro::Task<> FakePTZControlling::close()
{
    begin(QStringLiteral("close"), QStringLiteral("close"));
    // The flag is set before the gate wait, so any call made while close() is held is logged as
    // "after close". There is no throwIfFailing here, so close() always completes.
    m_closed = true;
    Running running(m_running);
    co_await m_gate.pass(QStringLiteral("close"));
}

} // namespace daze::test

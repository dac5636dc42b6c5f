#pragma once

#include "Model/PTZControlling.h"
#include "support/FakeCallGate.h"

#include <QHash>
#include <QStringList>

#include <exception>
#include <functional>
#include <optional>

namespace daze::test {

// A PTZ driver that records what it is asked and answers what the test scripted, for the
// camera-control window, the probe and the factory's callers.
//
// - calls(): one line per call, in order: "features", "presets", "start(move(up), 0.5)",
//   "stop(zoomIn)", "goTo(3)", "savePreset(Door)", "savePreset(Door, replacing 3)",
//   "deletePreset(3)", "lens", "setLens(zoom, 12)", "settings", "change(statusLight, on)",
//   "close". presetNaming() is not logged.
// - Answers: the public members below. savePreset() answers saveAnswer(name, replacing), by
//   default a preset with the name as id and name.
// - failWith(operation, error): every later call of that operation throws the error (after it
//   was logged) until clearFailure(). close() never throws and ignores it.
// - gate(): holds a call open (see FakeCallGate); operation names as in calls(), without
//   arguments ("start", "savePreset").
// - violations(): each breach of the callers' order the contract promises: a call while another
//   runs, any call after close(), start() while an action is active, stop() of an action that
//   is not the active one, close() with an action still active. Empty for a well-behaved caller.
class FakePTZControlling final : public PTZControlling
{
public:
    FakePTZControlling();
    ~FakePTZControlling() override;

    PTZPresetNaming naming = PTZPresetNaming::foscam;
    PTZFeatures featuresAnswer;
    QList<PTZPreset> presetsAnswer;
    std::function<PTZPreset(const QString &name, const std::optional<PTZPreset> &replacing)> saveAnswer;
    PTZLens lensAnswer;
    QList<CameraSetting> settingsAnswer;

    void failWith(const QString &operation, std::exception_ptr error) { m_failures.insert(operation, error); }
    template<typename E>
    void failWith(const QString &operation, const E &error)
    {
        failWith(operation, std::make_exception_ptr(error));
    }
    void clearFailure(const QString &operation) { m_failures.remove(operation); }

    FakeCallGate &gate() { return m_gate; }

    const QStringList &calls() const { return m_calls; }
    const QStringList &violations() const { return m_violations; }
    // Calls begun and not yet ended.
    int runningCalls() const { return m_running; }
    bool isClosed() const { return m_closed; }
    // The action begun by start() and not yet stopped.
    const std::optional<PTZAction> &activeAction() const { return m_activeAction; }

    PTZPresetNaming presetNaming() const override { return naming; }
    QCoro::Task<PTZFeatures> features() override;
    QCoro::Task<QList<PTZPreset>> presets() override;
    QCoro::Task<> start(PTZAction action, double speed) override;
    QCoro::Task<> stop(PTZAction action) override;
    QCoro::Task<> goTo(PTZPreset preset) override;
    QCoro::Task<PTZPreset> savePreset(QString name, std::optional<PTZPreset> replacing) override;
    QCoro::Task<> deletePreset(PTZPreset preset) override;
    QCoro::Task<PTZLens> lens() override;
    QCoro::Task<> setLens(PTZLensAxis axis, int position) override;
    QCoro::Task<QList<CameraSetting>> settings() override;
    QCoro::Task<> change(CameraSettingID setting, CameraSetting::Value value) override;
    QCoro::Task<> close() override;

private:
    // Marks one call as running for as long as it lives.
    class Running
    {
    public:
        explicit Running(int &count)
            : m_count(count)
        {
            ++m_count;
        }
        ~Running() { --m_count; }
        Running(const Running &) = delete;
        Running &operator=(const Running &) = delete;

    private:
        int &m_count;
    };

    // Logs the call and notes any breach of the callers' order.
    void begin(const QString &operation, const QString &line);
    void throwIfFailing(const QString &operation) const;

    FakeCallGate m_gate;
    QHash<QString, std::exception_ptr> m_failures;
    QStringList m_calls;
    QStringList m_violations;
    int m_running = 0;
    bool m_closed = false;
    std::optional<PTZAction> m_activeAction;
};

} // namespace daze::test

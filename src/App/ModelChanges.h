#pragma once

#include <QList>
#include <QObject>
#include <QSet>
#include <QUuid>

#include <chrono>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace daze {

// The observable values of the model's parts, in the one order observers hear of them.
// An operation takes a snapshot before it changes anything and publishes it once the whole
// change is done, across every part it touched: each value that differs then emits its part's
// change signal once. A new observable value is one watch() beside its getter and signal, so
// no snapshot is filled by position and two values of one type cannot trade places.
class ModelChanges
{
public:
    class Snapshot
    {
    public:
        // Emits the change signal of every watched value that differs from the snapshot.
        void publish() const
        {
            for (const auto &check : m_checks)
                check();
        }

    private:
        friend class ModelChanges;
        std::vector<std::function<void()>> m_checks;
    };

    // `read` is a const getter of the part (or a callable taking the part); `signal` a change
    // signal of the part without arguments or with the new value.
    template<class Part, class Read, class Signal>
    void watch(Part *part, Read read, Signal signal)
    {
        m_watches.push_back([part, read, signal]() -> std::function<void()> {
            using Value = std::decay_t<std::invoke_result_t<Read, const Part &>>;
            Value before = std::invoke(read, std::as_const(*part));
            return [part, read, signal, before = std::move(before)] {
                const Value now = std::invoke(read, std::as_const(*part));
                if (now == before)
                    return;
                if constexpr (std::is_invocable_v<Signal, Part *>)
                    Q_EMIT(part->*signal)();
                else
                    Q_EMIT(part->*signal)(now);
            };
        });
    }

    Snapshot snapshot() const
    {
        Snapshot taken;
        taken.m_checks.reserve(m_watches.size());
        for (const auto &watch : m_watches)
            taken.m_checks.push_back(watch());
        return taken;
    }

private:
    std::vector<std::function<std::function<void()>()>> m_watches;
};

// What a part's operation asks of the model around it. The composition root implements it, so
// a part names the reactions its operations need without knowing the other parts, and every
// operation keeps one order: change the state, tell observers, save, bring the live sources in
// line, ask for a capability probe.
class ModelReactions
{
public:
    // Every observable value of every part as observers last saw it.
    virtual ModelChanges::Snapshot observe() const = 0;
    // Writes the whole saved document.
    virtual void save() = 0;
    // Brings the live sources in line with the visible slots.
    virtual void reconcileSources() = 0;
    virtual void probe(const QList<QUuid> &cameraIDs, std::chrono::milliseconds after) = 0;

    // A camera is gone: every other part forgets what it kept for it (its slots and exclusions,
    // its source and talk, its capabilities) without telling; the caller publishes.
    virtual void forgetCamera(const QUuid &cameraID) = 0;
    // A camera's record was replaced: its running source was built from the old one.
    virtual void cameraReplaced(const QUuid &cameraID) = 0;
    // The current layout was left, or a slot of it emptied (`slot`): focus on it ends, quietly.
    virtual void focusLeft(std::optional<int> slot) = 0;
    // The capability probe learnt something of these cameras.
    virtual void capabilitiesLearnt(const QSet<QUuid> &cameraIDs) = 0;

protected:
    ~ModelReactions() = default;
};

} // namespace daze

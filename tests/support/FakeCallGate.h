#pragma once

#include <QObject>
#include <QSet>
#include <QString>

#include <QCoroSignal>
#include <QCoroTask>

namespace daze::test {

// Holds a fake's calls open on request, so a test can act while a call is in flight (close a
// window mid-call, start another call) and then let it finish. Main thread.
//
//     gate.holdNext("presets");     // the next presets() waits inside the call
//     ... start the call ...
//     waitUntil([&] { return gate.isHeld("presets"); });
//     gate.release("presets");      // it goes on and returns its answer
class FakeCallGate : public QObject
{
    Q_OBJECT

public:
    // The next call of this operation waits (after it was logged) until release().
    void holdNext(const QString &operation) { m_toHold.insert(operation); }
    // Whether a call of the operation is waiting now.
    bool isHeld(const QString &operation) const { return m_held.contains(operation); }
    // Lets the waiting call of the operation go on; a hold not yet taken up is cancelled.
    void release(const QString &operation)
    {
        m_toHold.remove(operation);
        if (m_held.remove(operation))
            Q_EMIT released(operation);
    }

    // Awaited by the fake inside each call.
    QCoro::Task<> pass(QString operation)
    {
        if (!m_toHold.remove(operation))
            co_return;
        m_held.insert(operation);
        for (;;) {
            const QString freed = co_await qCoro(this, &FakeCallGate::released);
            if (freed == operation)
                co_return;
        }
    }

Q_SIGNALS:
    void released(const QString &operation);

private:
    QSet<QString> m_toHold;
    QSet<QString> m_held;
};

} // namespace daze::test

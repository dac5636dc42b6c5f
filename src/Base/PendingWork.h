#pragma once

#include <QObject>
#include <QPointer>

#include <memory>

namespace daze {

// Counts work under way that must end before the process does and that may outlive whatever
// started it: the last stop and the close a camera-control window sends as it goes away run on
// in their own coroutines after the window and its model are gone. Each piece of work holds a
// ticket for as long as it runs; dropping the last ticket tells `finished()`, wherever the ticket
// was held. Tickets may outlive this object (they then tell nobody). Main thread only.
class PendingWork : public QObject
{
    Q_OBJECT

public:
    // Held by a piece of work while it runs; copies count once.
    using Ticket = std::shared_ptr<const void>;

    explicit PendingWork(QObject *parent = nullptr);
    ~PendingWork() override;

    Ticket begin();
    // Tickets held now.
    int count() const;

Q_SIGNALS:
    // The count fell to 0.
    void finished();

private:
    struct Shared
    {
        int count = 0;
        QPointer<PendingWork> owner;
    };
    struct Held;

    std::shared_ptr<Shared> m_shared;
};

} // namespace daze

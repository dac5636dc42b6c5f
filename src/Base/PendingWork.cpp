#include "Base/PendingWork.h"

namespace daze {

struct PendingWork::Held
{
    explicit Held(std::shared_ptr<Shared> shared)
        : shared(std::move(shared))
    {
        ++this->shared->count;
    }
    ~Held()
    {
        if (--shared->count == 0 && shared->owner)
            Q_EMIT shared->owner->finished();
    }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;

    std::shared_ptr<Shared> shared;
};

PendingWork::PendingWork(QObject *parent)
    : QObject(parent)
    , m_shared(std::make_shared<Shared>())
{
    m_shared->owner = this;
}

PendingWork::~PendingWork() = default;

PendingWork::Ticket PendingWork::begin()
{
    return std::make_shared<const Held>(m_shared);
}

int PendingWork::count() const
{
    return m_shared->count;
}

} // namespace daze

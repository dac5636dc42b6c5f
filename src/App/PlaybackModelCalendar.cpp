#include "App/PlaybackModel.h"

#include "Base/Cancellation.h"

namespace daze {

QString PlaybackModel::calendarKey(int year, int month) const
{
    const QString group = m_selectedGroupIndex >= 0 && m_selectedGroupIndex < m_groups.size()
        ? m_groups[m_selectedGroupIndex].id
        : QString();
    return PlaybackCalendarCache::key(group, year, month);
}

bool PlaybackModel::isStale(MonotonicTime fetched, int year, int month) const
{
    // Past months do not change; the current one gains days as recordings come in.
    const QDate today = m_clock.wallNow().toTimeZone(m_deviceTimeZone).date();
    if (today.year() != year || today.month() != month)
        return false;
    return m_clock.now() - fetched > kCalendarStaleAfter;
}

QCoro::Task<QSet<int>> PlaybackModel::recordingDays(int year, int month)
{
    return monthDays(QPointer<PlaybackModel>(this), year, month);
}

QCoro::Task<QSet<int>> PlaybackModel::monthDays(QPointer<PlaybackModel> self, int year, int month)
{
    if (!self)
        co_return QSet<int> {};
    const QString key = self->calendarKey(year, month);
    const std::optional<PlaybackCalendarCache::Entry> cached = calendarCache().entry(key);
    if (cached && !self->isStale(cached->fetched, year, month))
        co_return cached->days;
    const std::shared_ptr<PlaybackBackend> backend = self->m_backend;
    if (!backend)
        co_return cached ? cached->days : QSet<int> {};
    std::exception_ptr failure;
    QSet<int> days;
    try {
        days = co_await backend->recordingDays(year, month, self->m_deviceTimeZone);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return QSet<int> {};
    if (failure) {
        // A recorder that failed to answer is not one without recordings: the caller shows
        // the month as not loaded. Nothing is cached, and nothing that plays is stopped.
        std::rethrow_exception(failure);
    }
    calendarCache().store(key, days, self->m_clock.now());
    co_return days;
}

QCoro::Task<> PlaybackModel::prefetchCalendars(int months, std::shared_ptr<const Cancellation> run)
{
    return prefetch(QPointer<PlaybackModel>(this), months, std::move(run));
}

namespace {

// The prefetch's backend of one group: torn down exactly once, at the end of its months or at
// once when the run is cancelled (a recorder that does not answer must not hold the prefetch,
// nor a closed window, open).
class PrefetchBackend
{
public:
    PrefetchBackend(std::shared_ptr<PlaybackBackend> backend, const std::shared_ptr<const Cancellation> &run)
        : m_backend(std::move(backend))
        , m_tornDown(std::make_shared<bool>(false))
    {
        if (run) {
            m_connection = QObject::connect(run.get(), &Cancellation::cancelled, m_backend.get(),
                                            [backend = m_backend.get(), tornDown = m_tornDown] {
                                                if (!*tornDown) {
                                                    *tornDown = true;
                                                    backend->teardown();
                                                }
                                            });
        }
    }
    PrefetchBackend(const PrefetchBackend &) = delete;
    PrefetchBackend &operator=(const PrefetchBackend &) = delete;
    ~PrefetchBackend() { finish(); }

    PlaybackBackend &operator*() const { return *m_backend; }
    PlaybackBackend *operator->() const { return m_backend.get(); }

    void finish()
    {
        QObject::disconnect(m_connection);
        if (!*m_tornDown) {
            *m_tornDown = true;
            m_backend->teardown();
        }
    }

private:
    std::shared_ptr<PlaybackBackend> m_backend;
    std::shared_ptr<bool> m_tornDown;
    QMetaObject::Connection m_connection;
};

} // namespace

QCoro::Task<> PlaybackModel::prefetch(QPointer<PlaybackModel> self, int months,
                                      std::shared_ptr<const Cancellation> run)
{
    if (!self)
        co_return;
    const auto stopped = [&] { return !self || (run && run->isCancelled()); };
    const QList<Group> groups = self->m_groups;
    const std::shared_ptr<CredentialStore> store = self->m_credentialStore;
    const BackendFactory makeBackend = self->m_makeBackend;
    for (const Group &group : groups) {
        if (stopped())
            co_return;
        if (group.cameras.isEmpty())
            continue;
        const SecretRead read = co_await store->readPassword(group.cameras.first().id);
        if (stopped())
            co_return;
        // No password, or a store that cannot be read now: this recorder is asked on demand.
        if (!read.ok() || !read.value())
            continue;
        const std::shared_ptr<PlaybackBackend> made = makeBackend(group, *read.value());
        if (!made)
            continue;
        PrefetchBackend backend(made, run);

        std::optional<QTimeZone> zone;
        try {
            zone = co_await backend->prepare();
        } catch (...) {
            // Skipped quietly: its months are fetched when the recorder is shown.
        }
        if (stopped())
            co_return;
        if (!zone)
            continue;
        const QDate today = self->m_clock.wallNow().toTimeZone(*zone).date();
        for (int k = 0; k < months; ++k) {
            const QDate month = today.addMonths(-k);
            std::optional<QSet<int>> days;
            try {
                days = co_await backend->recordingDays(month.year(), month.month(), *zone);
            } catch (...) {
                // Skipped quietly as well: the month is asked again when it is shown.
            }
            if (stopped())
                co_return;
            if (!days)
                break;
            calendarCache().store(PlaybackCalendarCache::key(group.id, month.year(), month.month()), *days,
                                  self->m_clock.now());
        }
    }
}

} // namespace daze

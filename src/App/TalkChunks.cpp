#include "App/TalkChunks.h"

#include "Base/SignalWake.h"

#include <QMetaObject>
#include <QThread>

#include <QCoroSignal>

#include <algorithm>

namespace daze {

TalkChunkStream::TalkChunkStream(std::size_t capacity)
    : m_capacity(std::max<std::size_t>(capacity, 1))
{ }

std::shared_ptr<TalkChunkStream> TalkChunkStream::make(std::size_t capacity)
{
    // The last holder may be the microphone's thread: the object goes on its own thread.
    return std::shared_ptr<TalkChunkStream>(new TalkChunkStream(capacity), [](TalkChunkStream *stream) {
        if (stream->thread() == QThread::currentThread())
            delete stream;
        else
            stream->deleteLater();
    });
}

void TalkChunkStream::push(Chunk chunk)
{
    {
        const std::lock_guard lock(m_lock);
        if (m_finished)
            return;
        if (m_chunks.size() >= m_capacity) {
            m_chunks.pop_front();
            ++m_dropped;
        }
        m_chunks.push_back(std::move(chunk));
    }
    announce();
}

std::size_t TalkChunkStream::dropped()
{
    const std::lock_guard lock(m_lock);
    return m_dropped;
}

void TalkChunkStream::finish()
{
    {
        const std::lock_guard lock(m_lock);
        if (m_finished)
            return;
        m_finished = true;
    }
    announce();
}

void TalkChunkStream::announce()
{
    // Queued even on the main thread: a reader is woken on a later turn, after it began waiting.
    QMetaObject::invokeMethod(this, &TalkChunkStream::changed, Qt::QueuedConnection);
}

QCoro::Task<std::optional<TalkChunkStream::Chunk>> TalkChunkStream::next()
{
    for (;;) {
        {
            const std::lock_guard lock(m_lock);
            if (!m_chunks.empty()) {
                Chunk chunk = std::move(m_chunks.front());
                m_chunks.pop_front();
                co_return chunk;
            }
            if (m_finished)
                co_return std::nullopt;
        }
        // Every push and the finish announce themselves on this thread after this wait began:
        // the announcement is queued, never delivered inside push().
        co_await SignalWake(this, &TalkChunkStream::changed);
    }
}

int TalkChunkSink::set(std::shared_ptr<TalkChunkStream> stream)
{
    std::shared_ptr<TalkChunkStream> old;
    int number = 0;
    {
        const std::lock_guard lock(m_lock);
        old = std::exchange(m_stream, std::move(stream));
        number = ++m_number;
    }
    if (old)
        old->finish();
    return number;
}

std::shared_ptr<TalkChunkStream> TalkChunkSink::take(int number)
{
    const std::lock_guard lock(m_lock);
    if (number != m_number || !m_stream)
        return nullptr;
    return std::exchange(m_stream, nullptr);
}

void TalkChunkSink::deliver(std::vector<std::int16_t> chunk)
{
    const std::lock_guard lock(m_lock);
    if (m_stream)
        m_stream->push(std::move(chunk));
}

} // namespace daze

#pragma once

#include <QObject>

#include <QCoroTask>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace daze {

// The chunk stream of one talk: fed from the microphone's thread, read by the send loop on
// the main thread. It holds at most `capacity` chunks: past that the oldest goes, so a channel
// that cannot keep up hears current speech late by at most that much, never minutes of it.
//
// The object lives on the main thread and is held by std::shared_ptr (made with make());
// push() and finish() may come from any thread.
class TalkChunkStream : public QObject
{
    Q_OBJECT

public:
    using Chunk = std::vector<std::int16_t>;

    static std::shared_ptr<TalkChunkStream> make(std::size_t capacity);

    void push(Chunk chunk);
    void finish();
    // Chunks dropped for being too late so far.
    std::size_t dropped();

    // The next chunk in order, or nothing once the stream is finished and empty. Main thread.
    QCoro::Task<std::optional<Chunk>> next();

Q_SIGNALS:
    void changed();

private:
    explicit TalkChunkStream(std::size_t capacity);
    void announce();

    const std::size_t m_capacity;
    std::mutex m_lock;
    std::deque<Chunk> m_chunks;
    std::size_t m_dropped = 0;
    bool m_finished = false;
};

// The hand-over point from the microphone to the current talk's stream, one for the
// controller's life. Every registration gets a new number; a late flush or stop completion of
// an earlier talk asks with its own number and gets nothing, so it can never feed or finish a
// newer talk's stream.
class TalkChunkSink
{
public:
    // Registers a new stream, finishes the one it replaces, returns the new number.
    int set(std::shared_ptr<TalkChunkStream> stream);
    // The registered stream, forgotten, if `number` is still the current one.
    std::shared_ptr<TalkChunkStream> take(int number);
    // The microphone's chunk handler: a chunk goes into the registered stream, if any.
    void deliver(std::vector<std::int16_t> chunk);

private:
    std::mutex m_lock;
    std::shared_ptr<TalkChunkStream> m_stream;
    int m_number = 0;
};

} // namespace daze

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
// the main thread. Unbounded, so a slow channel delays audio but never loses a chunk.
//
// The object lives on the main thread and is held by std::shared_ptr (made with make());
// push() and finish() may come from any thread.
class TalkChunkStream : public QObject
{
    Q_OBJECT

public:
    using Chunk = std::vector<std::int16_t>;

    static std::shared_ptr<TalkChunkStream> make();

    void push(Chunk chunk);
    void finish();

    // The next chunk in order, or nothing once the stream is finished and empty. Main thread.
    QCoro::Task<std::optional<Chunk>> next();

Q_SIGNALS:
    void changed();

private:
    TalkChunkStream() = default;
    void announce();

    std::mutex m_lock;
    std::deque<Chunk> m_chunks;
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

#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace daze {

// One worker thread running submitted closures one after another, in submission order.
// The destructor runs what is still queued, then joins, so nothing submitted is lost.
// Closures must not touch QObjects of the main thread; results go back with
// QMetaObject::invokeMethod(context, ..., Qt::QueuedConnection).
class SerialQueue
{
public:
    explicit SerialQueue(std::string name = {});
    ~SerialQueue();

    SerialQueue(const SerialQueue &) = delete;
    SerialQueue &operator=(const SerialQueue &) = delete;

    void async(std::function<void()> work);
    // Waits until everything submitted so far has run. Never call it from the queue's own thread.
    void sync();
    bool isCurrent() const;
    const std::string &name() const { return m_name; }

private:
    void run();

    std::string m_name;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_work;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace daze

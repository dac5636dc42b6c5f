#pragma once

#include "Protocols/Lumora/LumoraLineSplitter.h"
#include "Protocols/Lumora/LumoraNVRError.h"
#include "Protocols/Lumora/LumoraNVRTransport.h"

#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <coroutine>
#include <deque>
#include <functional>
#include <optional>

namespace daze {

// The lines of one streamed QNetworkReply, collected as its bytes arrive, for a consumer that
// reads them later. Bounded: once kMaxQueued characters of lines wait, nothing more is taken
// from the reply, whose own buffer holds at most kReadBufferSize bytes, so Qt stops reading
// the socket and the server's sending waits (TCP back-pressure) until the consumer catches up.
// Owns the reply: going away aborts it.
class LumoraReplyLineStream : public QObject, public LumoraLineStream
{
    Q_OBJECT

public:
    // The reply's buffer, and the lines waiting for the consumer (characters, plus one per
    // line so that empty lines count).
    static constexpr qint64 kReadBufferSize = 64 * 1024;
    static constexpr qsizetype kMaxQueued = 256 * 1024;
    // Bytes taken from the reply at a time: the queue exceeds kMaxQueued by at most this much
    // and the line being completed.
    static constexpr qint64 kReadChunk = 16 * 1024;

    // How full the stream is (tests, measurements).
    struct Fill
    {
        qsizetype queued = 0; // waiting for the consumer now
        qsizetype peak = 0; // the most that ever waited
        qint64 unread = 0; // bytes the reply holds that were not taken yet
        qint64 lines = 0; // lines taken from the reply so far
    };

    // `failureOf` turns the reply's ending into the stream's failure (nothing: a normal end);
    // `release` runs once when the stream goes, however it ended (it stops the transfer timer).
    LumoraReplyLineStream(QNetworkReply *reply, std::function<std::optional<LumoraNVRError>()> failureOf,
                          std::function<void()> release);
    ~LumoraReplyLineStream() override;

    // Whether the head (or the reply's end) has come.
    bool headArrived() const;
    QCoro::Task<> waitForHead();

    QCoro::Task<std::optional<QString>> next() override;
    void cancel() override;
    Fill fill() const;

private:
    // Wakes the coroutine waiting in next() or waitForHead(), on the next turn of the event
    // loop (never inside the reply's own signal). QCoro's signal awaiter is not used: it breaks
    // when the signal fires again while the awaiting coroutine is being resumed.
    struct Change
    {
        LumoraReplyLineStream *stream;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> waiter) noexcept { stream->m_waiter = waiter; }
        void await_resume() const noexcept { }
    };
    void notify();
    void drain();
    void finish();

    std::coroutine_handle<> m_waiter;

    QPointer<QNetworkReply> m_reply;
    std::function<std::optional<LumoraNVRError>()> m_failureOf;
    std::function<void()> m_release;
    LumoraLineSplitter m_splitter;
    QStringList m_split; // reused for each piece read
    std::deque<QString> m_lines;
    qsizetype m_queued = 0;
    qsizetype m_peak = 0;
    qint64 m_taken = 0;
    bool m_replyFinished = false;
    bool m_ended = false;
    std::optional<LumoraNVRError> m_failure;
};

} // namespace daze

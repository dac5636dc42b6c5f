#pragma once

#include "Protocols/Lumora/LumoraLineSplitter.h"
#include "Protocols/Lumora/LumoraNVRError.h"
#include "Protocols/Lumora/LumoraNVRTransport.h"

#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <coroutine>
#include <functional>
#include <optional>

namespace daze {

// The lines of one streamed QNetworkReply, collected as its bytes arrive (buffered without
// bound, as the consumer reads them later). Owns the reply: going away aborts it.
class LumoraReplyLineStream : public QObject, public LumoraLineStream
{
    Q_OBJECT

public:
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
    QStringList m_lines;
    qsizetype m_nextLine = 0;
    bool m_ended = false;
    std::optional<LumoraNVRError> m_failure;
};

} // namespace daze

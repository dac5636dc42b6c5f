/*
 * Turns a streamed reply's bytes into a queue of lines that one coroutine consumer pulls with
 * next(). The reply's readyRead and finished signals call drain(), which moves split lines into
 * the queue until kMaxQueued characters wait; next() drains again itself when the queue runs
 * empty, so unread bytes stay in the reply until the consumer makes room. One waiter handle serves
 * both next() and waitForHead(), and notify() resumes it on a later turn of the event loop when
 * lines, the head or the end arrive. The end counts only once the reply is finished and holds
 * nothing unread.
 */
#include "Protocols/Lumora/LumoraReplyLineStream.h"

namespace daze {

LumoraReplyLineStream::LumoraReplyLineStream(QNetworkReply *reply,
                                             std::function<std::optional<LumoraNVRError>()> failureOf,
                                             std::function<void()> release)
    : m_reply(reply)
    , m_failureOf(std::move(failureOf))
    , m_release(std::move(release))
{
    // Qt stops reading the socket while this much waits unread.
    reply->setReadBufferSize(kReadBufferSize);
    // Wakes waitForHead() when the status arrives; a woken next() simply looks again.
    connect(reply, &QNetworkReply::metaDataChanged, this, &LumoraReplyLineStream::notify);
    connect(reply, &QNetworkReply::readyRead, this, &LumoraReplyLineStream::drain);
    connect(reply, &QNetworkReply::finished, this, &LumoraReplyLineStream::finish);
}

// Disconnecting first keeps the signals that abort() raises from reaching this object; m_reply is
// a QPointer, so a reply already deleted elsewhere is skipped.
LumoraReplyLineStream::~LumoraReplyLineStream()
{
    if (m_reply) {
        disconnect(m_reply, nullptr, this, nullptr);
        m_reply->abort();
        m_reply->deleteLater();
    }
    if (m_release)
        m_release();
}

bool LumoraReplyLineStream::headArrived() const
{
    // A reply that is gone or finished counts as arrived, so waitForHead() cannot wait forever on
    // a reply that ended without a status.
    return !m_reply || m_reply->isFinished()
        || m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

QCoro::Task<> LumoraReplyLineStream::waitForHead()
{
    // Loops because notify() also fires for lines and the end; a wake without the status waits
    // again.
    while (!headArrived())
        co_await Change { this };
}

void LumoraReplyLineStream::notify()
{
    // std::exchange clears the handle before the queued resume runs, so a second notify() in
    // between cannot resume the coroutine twice.
    if (!m_waiter)
        return;
    QMetaObject::invokeMethod(
        this, [waiter = std::exchange(m_waiter, {})] { waiter.resume(); }, Qt::QueuedConnection);
}

void LumoraReplyLineStream::drain()
{
    if (!m_reply || m_ended)
        return;
    bool added = false;
    // Stopping at kMaxQueued leaves the rest in the reply's buffer; the queue can overshoot by the
    // lines of one chunk.
    while (m_queued < kMaxQueued && m_reply->bytesAvailable() > 0) {
        const QByteArray bytes = m_reply->read(kReadChunk);
        if (bytes.isEmpty())
            break;
        // A false feed ends the stream as malformed; disconnecting before abort() keeps finish()
        // from replacing that failure with the one failureOf() would give.
        if (!m_splitter.feed(bytes, m_split)) {
            m_ended = true;
            m_failure = LumoraNVRError::malformedResponse(QStringLiteral("a line over 1 MiB"));
            disconnect(m_reply, nullptr, this, nullptr);
            m_reply->abort();
            notify();
            return;
        }
        for (QString &line : m_split) {
            m_queued += line.size() + 1;
            m_lines.push_back(std::move(line));
        }
        m_taken += m_split.size();
        added = added || !m_split.isEmpty();
        m_split.clear();
    }
    m_peak = std::max(m_peak, m_queued);
    // The end counts once every byte before it was taken.
    if (m_replyFinished && m_reply->bytesAvailable() == 0) {
        m_ended = true;
        m_failure = m_failureOf();
        notify();
        return;
    }
    // A readyRead that completed no line wakes nobody.
    if (added)
        notify();
}

void LumoraReplyLineStream::finish()
{
    // Set before drain(), so this last drain can record the end.
    m_replyFinished = true;
    drain();
}

void LumoraReplyLineStream::cancel()
{
    // After any end this does nothing, so a real failure is never replaced by the cancellation.
    if (m_ended)
        return;
    m_ended = true;
    m_failure = LumoraNVRError::unreachable(QStringLiteral("cancelled"));
    // Queued lines are dropped, so next() throws the cancellation at once instead of handing them
    // out first.
    m_lines.clear();
    m_queued = 0;
    if (m_reply) {
        disconnect(m_reply, nullptr, this, nullptr);
        if (!m_reply->isFinished())
            m_reply->abort();
    }
    notify();
}

LumoraReplyLineStream::Fill LumoraReplyLineStream::fill() const
{
    return Fill { m_queued, m_peak, m_reply ? m_reply->bytesAvailable() : 0, m_taken };
}

QCoro::Task<std::optional<QString>> LumoraReplyLineStream::next()
{
    for (;;) {
        // What the reply holds now is taken only as the consumer gets this far.
        if (m_lines.empty())
            drain();
        if (!m_lines.empty()) {
            QString line = std::move(m_lines.front());
            m_lines.pop_front();
            m_queued -= line.size() + 1;
            co_return line;
        }
        // Checked before m_ended because every path that sets a failure also sets m_ended.
        if (m_failure)
            throw *m_failure;
        if (m_ended)
            co_return std::nullopt;
        // Suspends until notify(); the loop then looks at the queue, failure and end again.
        co_await Change { this };
    }
}

} // namespace daze

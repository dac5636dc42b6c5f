#include "Protocols/Lumora/LumoraReplyLineStream.h"

namespace daze {

LumoraReplyLineStream::LumoraReplyLineStream(QNetworkReply *reply,
                                             std::function<std::optional<LumoraNVRError>()> failureOf,
                                             std::function<void()> release)
    : m_reply(reply)
    , m_failureOf(std::move(failureOf))
    , m_release(std::move(release))
{
    connect(reply, &QNetworkReply::metaDataChanged, this, &LumoraReplyLineStream::notify);
    connect(reply, &QNetworkReply::readyRead, this, &LumoraReplyLineStream::drain);
    connect(reply, &QNetworkReply::finished, this, &LumoraReplyLineStream::finish);
}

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
    return !m_reply || m_reply->isFinished()
        || m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

QCoro::Task<> LumoraReplyLineStream::waitForHead()
{
    while (!headArrived())
        co_await Change { this };
}

void LumoraReplyLineStream::notify()
{
    if (!m_waiter)
        return;
    QMetaObject::invokeMethod(
        this, [waiter = std::exchange(m_waiter, {})] { waiter.resume(); }, Qt::QueuedConnection);
}

void LumoraReplyLineStream::drain()
{
    if (!m_reply || m_ended)
        return;
    const QByteArray bytes = m_reply->readAll();
    const qsizetype before = m_lines.size();
    if (!m_splitter.feed(bytes, m_lines)) {
        m_ended = true;
        m_failure = LumoraNVRError::malformedResponse(QStringLiteral("a line over 1 MiB"));
        disconnect(m_reply, nullptr, this, nullptr);
        m_reply->abort();
        notify();
        return;
    }
    if (m_lines.size() != before)
        notify();
}

void LumoraReplyLineStream::finish()
{
    // A consumer woken by drain() may drop the stream there and then.
    const QPointer<LumoraReplyLineStream> self(this);
    drain();
    if (!self || m_ended)
        return;
    m_ended = true;
    m_failure = m_failureOf();
    notify();
}

void LumoraReplyLineStream::cancel()
{
    if (m_ended)
        return;
    m_ended = true;
    m_failure = LumoraNVRError::unreachable(QStringLiteral("cancelled"));
    if (m_reply) {
        disconnect(m_reply, nullptr, this, nullptr);
        if (!m_reply->isFinished())
            m_reply->abort();
    }
    notify();
}

QCoro::Task<std::optional<QString>> LumoraReplyLineStream::next()
{
    for (;;) {
        if (m_nextLine < m_lines.size()) {
            QString line = std::move(m_lines[m_nextLine++]);
            if (m_nextLine == m_lines.size()) {
                m_lines.clear();
                m_nextLine = 0;
            }
            co_return line;
        }
        if (m_failure)
            throw *m_failure;
        if (m_ended)
            co_return std::nullopt;
        co_await Change { this };
    }
}

} // namespace daze

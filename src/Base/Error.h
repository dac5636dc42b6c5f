#pragma once

#include <QString>

#include <exception>
#include <string>

namespace daze {

// The one shape of every failure the system throws. Screens show userText() as it stands (each
// layer's own sentence, never rebuilt by a caller); a retry loop asks isRetryable() instead of
// catching each type in turn; a log line adds context(), the exchange that failed (peer, method,
// CSeq, request or command id) so it can be found in a capture. Neither text ever holds a
// password, token, key or a URL with credentials.
//
// Layers derive from it with their own kinds and factories; what() is userText() in UTF-8.
class Error : public std::exception
{
public:
    enum class Retry { worthRetrying, pointless };

    explicit Error(QString userText, Retry retry = Retry::worthRetrying, QString context = {})
        : m_userText(std::move(userText))
        , m_context(std::move(context))
        , m_retry(retry)
        , m_what(m_userText.toStdString())
    { }

    const QString &userText() const { return m_userText; }
    bool isRetryable() const { return m_retry == Retry::worthRetrying; }
    const QString &context() const { return m_context; }
    // A layer further up that knows more of the exchange (the peer, the camera) adds it here;
    // the user's sentence never changes on the way.
    void addContext(const QString &more)
    {
        m_context = m_context.isEmpty() ? more : more + QStringLiteral("; ") + m_context;
    }

    const char *what() const noexcept override { return m_what.c_str(); }

    // "sentence [context]": the text of one log line.
    QString logText() const
    {
        return m_context.isEmpty() ? m_userText : m_userText + QStringLiteral(" [") + m_context + u']';
    }

private:
    QString m_userText;
    QString m_context;
    Retry m_retry;
    std::string m_what;
};

} // namespace daze

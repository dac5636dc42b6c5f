#pragma once

#include "Protocols/Lumora/LumoraLineSplitter.h"
#include "Protocols/Lumora/LumoraNVRError.h"
#include "Protocols/Lumora/LumoraNVRTransport.h"

#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <optional>

namespace daze {

// The lines of one streamed QNetworkReply, collected as its bytes arrive (buffered without
// bound, as the consumer reads them later). Owns the reply: going away aborts it.
class LumoraReplyLineStream : public QObject, public LumoraLineStream
{
    Q_OBJECT

public:
    // `failureOf` turns the reply's ending into the stream's failure (nothing: a normal end).
    LumoraReplyLineStream(QNetworkReply *reply, std::function<std::optional<LumoraNVRError>()> failureOf);
    ~LumoraReplyLineStream() override;

    // Whether the head (or the reply's end) has come.
    bool headArrived() const;
    QCoro::Task<> waitForHead();

    QCoro::Task<std::optional<QString>> next() override;

Q_SIGNALS:
    void changed();

private:
    void drain();
    void finish();

    QPointer<QNetworkReply> m_reply;
    std::function<std::optional<LumoraNVRError>()> m_failureOf;
    LumoraLineSplitter m_splitter;
    QStringList m_lines;
    qsizetype m_nextLine = 0;
    bool m_ended = false;
    std::optional<LumoraNVRError> m_failure;
};

} // namespace daze

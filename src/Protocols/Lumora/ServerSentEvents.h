#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace daze {

// Cuts the lines of a Server-Sent-Events answer into event payloads: "data:" lines collect (one
// space after the colon dropped), a blank line ends the event and gives its data joined by LF;
// event:, id:, retry: and comment lines are ignored, even between the data lines of one event.
//
// One event's data is capped at kMaxEventLength characters: a server that never sends the blank
// line cannot eat the memory. Over the cap feed() throws LumoraNVRError::malformedResponse and
// the accumulator must not be fed again.
class ServerSentEvents
{
public:
    static constexpr qsizetype kMaxEventLength = 1024 * 1024;

    std::optional<QString> feed(const QString &line);

    const QStringList &dataLines() const { return m_dataLines; }

private:
    QStringList m_dataLines;
    qsizetype m_length = 0;
};

} // namespace daze

/*
 * Collects the data lines of one event and returns them joined when a blank line arrives, then
 * resets the collector. m_length tracks the event's size so it can be capped.
 */
#include "Protocols/Lumora/ServerSentEvents.h"

#include "Protocols/Lumora/LumoraNVRError.h"

namespace daze {

std::optional<QString> ServerSentEvents::feed(const QString &line)
{
    if (line.isEmpty()) {
        // A blank line with no data yields nothing, so repeated blank lines or an event made only
        // of non-data lines produce no payload.
        if (m_dataLines.isEmpty())
            return std::nullopt;
        QString payload = m_dataLines.join(u'\n');
        m_dataLines.clear();
        m_length = 0;
        return payload;
    }
    if (!line.startsWith(QLatin1String("data:")))
        return std::nullopt;
    QStringView rest = QStringView(line).mid(5);
    if (rest.startsWith(u' '))
        rest = rest.mid(1);
    // The +1 counts each line's share of a joining LF; for example, "ab" and "c" add 3 and 2. The
    // cap is checked before the line is stored.
    m_length += rest.size() + 1;
    if (m_length > kMaxEventLength)
        throw LumoraNVRError::malformedResponse(QStringLiteral("an event over 1 MiB"));
    m_dataLines.append(rest.toString());
    return std::nullopt;
}

} // namespace daze

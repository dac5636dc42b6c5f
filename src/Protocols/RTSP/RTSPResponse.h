#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace daze {

// One RTSP answer (RFC 2326 section 7). Header names keep the spelling the peer sent, and
// every occurrence is kept in order (a camera may send several WWW-Authenticate lines);
// look-ups compare names without regard to case, as RFC 2326 section 4.2 asks.
struct RTSPResponse
{
    int status = 0;
    QString statusText;
    QList<std::pair<QString, QString>> headers;
    QString body;

    // The last value under that name, any case.
    std::optional<QString> header(QStringView name) const;
    // Every value under that name, any case, in the order received.
    QStringList headerValues(QStringView name) const;
    // The CSeq header read as a decimal number; nothing when absent or unreadable.
    std::optional<int> cSeq() const;

    bool operator==(const RTSPResponse &) const = default;
};

} // namespace daze

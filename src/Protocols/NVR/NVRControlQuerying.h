#pragma once

#include "Base/Error.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <cstdint>

namespace daze::NVRControlQuerying {

// How a request on a control connection or a control session failed. No sentence of its own:
// the session turns the cases it meets into its ControlError; elsewhere a screen shows the case
// name.
class QueryingError : public Error
{
public:
    enum class Kind { queryNotInAllowlist, responseTimedOut, seriesExceededFrameLimit };

    static QueryingError queryNotInAllowlist(const QString &command, QString context = {});
    static QueryingError responseTimedOut(QString context = {});
    static QueryingError seriesExceededFrameLimit(QString context = {});

    Kind kind() const { return m_kind; }
    // The refused command text (queryNotInAllowlist only).
    const QString &command() const { return m_command; }

private:
    QueryingError(Kind kind, QString command, QString context);
    Kind m_kind;
    QString m_command;
};

// The outcome of a series request: a start answer, node answers, an end answer.
struct SeriesSummary
{
    std::uint32_t status = 0; // of the start answer; 0 when the series completed
    std::uint32_t count = 0; // announced by a start with status 0, else the nodes received
    QList<QByteArray> nodes; // opened node bodies in arrival order
    bool completed = false; // the end answer arrived

    friend bool operator==(const SeriesSummary &, const SeriesSummary &) = default;
};

// The caller has made sure that offset + 4 lies inside the bytes.
inline std::uint32_t littleEndianUInt32(QByteArrayView bytes, qsizetype offset)
{
    return std::uint32_t(std::uint8_t(bytes[offset])) | (std::uint32_t(std::uint8_t(bytes[offset + 1])) << 8)
        | (std::uint32_t(std::uint8_t(bytes[offset + 2])) << 16)
        | (std::uint32_t(std::uint8_t(bytes[offset + 3])) << 24);
}

// The correlation numbers of requests: 36 to 255, then 36 again (0 to 35 are never drawn).
inline constexpr std::uint8_t kFirstCorrelation = 36;
inline std::uint8_t nextCorrelation(std::uint8_t current)
{
    return current == 255 ? kFirstCorrelation : std::uint8_t(current + 1);
}

// A request gives up after this many frames that are not its answer.
inline constexpr int kSkippedFrameLimit = 64;
// A series ends within this many frames, and its node bodies add up to at most this many bytes
// (4,096 frames of up to 16 MiB each would otherwise be held at once).
inline constexpr int kSeriesFrameLimit = 4096;
inline constexpr qsizetype kSeriesByteLimit = 64 * 1024 * 1024;

} // namespace daze::NVRControlQuerying

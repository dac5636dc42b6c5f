#pragma once

#include "Protocols/Reolink/BaichuanRequest.h"

#include <QList>
#include <QTimeZone>

#include <cstdint>
#include <optional>

namespace daze {

// One recording file of a channel as the half-open interval [start, end) of seconds since 1970.
struct ReolinkRecordingFile
{
    std::uint32_t start = 0;
    std::uint32_t end = 0;

    friend bool operator==(const ReolinkRecordingFile &, const ReolinkRecordingFile &) = default;
};

// The recorder's zone and the choice of file for an instant. A value; every operation is pure.
// Instants are seconds since 1970 as doubles, so positions between seconds can be asked about.
// The selections work on a copy of the list stably sorted by start (the input order breaks
// ties); lists may be unsorted and overlapping.
class ReolinkReplayPlanner
{
public:
    struct Continuation
    {
        ReolinkRecordingFile file;
        double from = 0; // where to enter it

        friend bool operator==(const Continuation &, const Continuation &) = default;
    };

    explicit ReolinkReplayPlanner(QTimeZone timeZone = QTimeZone::utc())
        : m_timeZone(std::move(timeZone))
    { }

    const QTimeZone &timeZone() const { return m_timeZone; }

    // The instant's calendar fields in the recorder's zone, the fraction of a second dropped.
    BaichuanCalendarFields components(double instant) const;
    // The whole second the recorder's wall-clock fields name in its zone; nothing when they form
    // no date or fall outside 1970 … 2106.
    std::optional<std::uint32_t> instant(const BaichuanCalendarFields &fields) const;

    // The file holding the instant; of several, the latest start (then the later in the list).
    static std::optional<ReolinkRecordingFile> fileContaining(double instant,
                                                              const QList<ReolinkRecordingFile> &files);
    // The first file that starts strictly after the instant.
    static std::optional<ReolinkRecordingFile> fileAfter(double instant,
                                                         const QList<ReolinkRecordingFile> &files);
    // The first file starting and ending strictly later than `finished`, entered at the later of
    // `finished`'s end and its own start.
    static std::optional<Continuation> continuation(const ReolinkRecordingFile &finished,
                                                    const QList<ReolinkRecordingFile> &files);

private:
    QTimeZone m_timeZone;
};

} // namespace daze

/*
 * Teaches GoogleTest to print a probe error as its quoted message and a found stream as brand,
 * variant (a dash when absent), port and main and sub paths, so failed comparisons read plainly.
 */
#pragma once

#include "Devices/RTSPProbe.h"

#include <ostream>

namespace daze {

inline void PrintTo(const RTSPProbe::ProbeError &error, std::ostream *os)
{
    *os << '"' << error.what() << '"';
}

inline void PrintTo(const RTSPProbe::FoundStream &found, std::ostream *os)
{
    *os << '{' << found.brand.toStdString() << " / "
        << found.variant.value_or(QStringLiteral("-")).toStdString() << " port " << found.port << ' '
        << found.mainPath.toStdString() << " | " << found.subPath.toStdString() << '}';
}

} // namespace daze

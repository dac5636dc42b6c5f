#pragma once

#include <QString>

namespace daze {

// A device clock before and after it was set, each as the vendor client renders it; the
// clock-sync screen shows both.
struct ClockSyncReport
{
    QString before;
    QString after;

    friend bool operator==(const ClockSyncReport &, const ClockSyncReport &) = default;
};

} // namespace daze

#pragma once

#include "Model/CameraClockFields.h"
#include "Model/ClockSyncReport.h"
#include "Protocols/Foscam/FoscamXML.h"

#include <QDateTime>
#include <QString>
#include <QTimeZone>

#include <QCoroTask>

#include <functional>

namespace daze {

class Clock;

// How a Foscam camera's clock is set, over whichever way its commands travel: its own CGI
// (FoscamCameraAPI) or its NVR forwarding them to its channel (FoscamNVRChannelClock).
//
// One "getSystemTime", then "setSystemTime" with the UTC wall clock and a read-back; cameras
// that apply their zone to the written fields show the right local time then. Cameras that take
// the fields as their local time fail that check and get the local wall clock in a second
// write and read-back. The zone, daylight-saving flag and bias of both writes are computed once,
// right after the first reading; the time, display formats and NTP settings the camera had are
// written back as read.
namespace FoscamClockSync {

// Sends one command and gives the answer's fields; its failures pass through unchanged.
using Command = std::function<QCoro::Task<FoscamFields>(QString name, FoscamParameters parameters)>;

// How far a read-back clock may be from the expected one, either way (inclusive).
inline constexpr qint64 kToleranceSeconds = 120;

// Sets the clock to `date` advanced by the time this run takes (measured on `clock`'s
// monotonic time), as the wall clock of `timeZone`. Fails with the command's failure, or with
// CameraManagementError::verificationFailed("camera shows …, expected …") when neither write
// took. `clock` outlives the run.
QCoro::Task<ClockSyncReport> run(QDateTime date, QTimeZone timeZone, Command command, Clock *clock);

// Whether a "getSystemTime" answer shows the zone and daylight-saving flag of `written` and a
// wall clock within the tolerance of `expected`. Fields that form no real date (month 13,
// hour 25) fail.
bool isRight(const FoscamFields &readBack, const CameraClockFields &written,
             const CameraClockFields::Wall &expected);

// The 14 "setSystemTime" parameters, in the order the camera expects: the zone values of
// `written`, the wall clock `wall`, and the camera's own time source, NTP server and formats
// from `first` (defaults when it did not report them).
FoscamParameters setParameters(const FoscamFields &first, const CameraClockFields &written,
                               const CameraClockFields::Wall &wall);

} // namespace FoscamClockSync
} // namespace daze

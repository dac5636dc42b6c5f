#pragma once

namespace daze {

// Whether the libraries' PulseAudio teardown calls reach this program's wrappers (see
// PulseTeardown.cpp), so Qt's audio engines close their server connections on one thread.
// Every opening of a platform sink or source asks once and logs a warning if not; asking is also
// what links the wrappers into a program that plays or records.
bool pulseTeardownGuarded();
void warnIfPulseTeardownUnguarded();

} // namespace daze

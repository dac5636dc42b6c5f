#pragma once

#include <QCoroTask>

namespace daze {

// Process-wide counts of running live audio players and open talk microphones, changed only
// on one serial queue ("com.lumora.daze.audio-session"), so a player and a microphone
// starting on different threads see one order of changes. Nothing in the system decides
// anything on the counts yet; they are what an audio-session policy would read.
class AudioSession
{
public:
    struct Counts
    {
        int players = 0;
        int microphones = 0;
        bool operator==(const Counts &) const = default;
    };

    // Counts a player in; returns once the change is made.
    static void playerStarted();
    // Counts a player out; returns at once.
    static void playerStopped();
    // Counts a microphone in; the task ends once the change is made (awaits on the caller's
    // event loop).
    static QCoro::Task<> microphoneOpened();
    // Counts a microphone out; returns at once.
    static void microphoneClosed();

    // The counts after every change submitted so far; for tests and diagnostics.
    static Counts counts();

    AudioSession() = delete;
};

} // namespace daze

#pragma once

#include <QString>

namespace daze {

// The log of recorded playback (category "com.lumora.daze.playback"): one line per event, at
// info level, written as it stands apart from secret redaction. Any thread.
class PlaybackLog
{
public:
    static void info(const QString &message);
};

} // namespace daze

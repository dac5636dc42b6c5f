#pragma once

#include <QString>

namespace daze {

// The log of talk (category "com.lumora.daze.talk"): one line per event, at info level, with
// secrets redacted. Any thread.
class TalkLog
{
public:
    static void info(const QString &message);
};

} // namespace daze

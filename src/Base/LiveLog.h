#pragma once

#include <QString>

namespace daze {

// The log of the live sources (category "com.lumora.daze.live"): one line per event, at info
// level, written as it stands apart from secret redaction. Any thread.
class LiveLog
{
public:
    static void info(const QString &message);

    // How every line of a live camera source begins: the camera's name and, in brackets, its
    // host and stream, e.g. "Porch (10.0.0.7 sub)".
    static QString sourceName(const QString &cameraName, const QString &host, bool subStream);
};

} // namespace daze

#pragma once

#include <QLoggingCategory>

namespace daze {

// One category per area, named under the application identifier, so that
// QT_LOGGING_RULES="com.lumora.daze.live=false" and journal filters work per area.
Q_DECLARE_LOGGING_CATEGORY(logLive) // "com.lumora.daze.live"
Q_DECLARE_LOGGING_CATEGORY(logPlayback) // "com.lumora.daze.playback"
Q_DECLARE_LOGGING_CATEGORY(logAudio) // "com.lumora.daze.audio"
Q_DECLARE_LOGGING_CATEGORY(logTalk) // "com.lumora.daze.talk"
Q_DECLARE_LOGGING_CATEGORY(logWindow) // "com.lumora.daze.window"

} // namespace daze

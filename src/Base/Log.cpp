#include "Base/Log.h"

namespace daze {

// Each category is enabled from info level upward unless logging rules say otherwise.
Q_LOGGING_CATEGORY(logLive, "com.lumora.daze.live", QtInfoMsg)
Q_LOGGING_CATEGORY(logPlayback, "com.lumora.daze.playback", QtInfoMsg)
Q_LOGGING_CATEGORY(logAudio, "com.lumora.daze.audio", QtInfoMsg)
Q_LOGGING_CATEGORY(logTalk, "com.lumora.daze.talk", QtInfoMsg)
Q_LOGGING_CATEGORY(logWindow, "com.lumora.daze.window", QtInfoMsg)

} // namespace daze

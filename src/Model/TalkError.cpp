#include "Model/TalkError.h"

namespace daze {

TalkError::TalkError(Kind kind)
    // No microphone or no permission stays so until the user acts; a live view may connect.
    : Error(description(kind), kind == Kind::notConnected ? Retry::worthRetrying : Retry::pointless)
    , m_kind(kind)
{ }

QString TalkError::description(Kind kind)
{
    switch (kind) {
    case Kind::noMicrophone:
        return QStringLiteral("No microphone is connected to this computer.");
    case Kind::microphoneDenied:
        // Linux has no microphone privacy pane to point at; the sentence stops before it.
        return QStringLiteral("Lumora-DAZE isn't allowed to use the microphone.");
    case Kind::notConnected:
        return QStringLiteral("The camera's live view isn't connected.");
    }
    return {};
}

} // namespace daze

#pragma once

#include "Base/Error.h"

namespace daze {

// The failure a connection reports when the operating system refuses the application access
// to the local network. Linux has no such permission, so nothing here raises it; the type and
// its text are kept for the platforms that have one. Only the user can change it.
class LocalNetworkDenied : public Error
{
public:
    LocalNetworkDenied()
        : Error(QStringLiteral("Local Network access is off — allow it in Settings → Privacy & Security → "
                               "Local Network"),
                Retry::pointless)
    { }
};

} // namespace daze

#pragma once

#include <stdexcept>

namespace daze {

// The failure a connection reports when the operating system refuses the application access
// to the local network. Linux has no such permission, so nothing here raises it; the type and
// its text are kept for the platforms that have one.
class LocalNetworkDenied : public std::runtime_error
{
public:
    LocalNetworkDenied()
        : std::runtime_error("Local Network access is off — allow it in Settings → Privacy & Security → "
                             "Local Network")
    { }
};

} // namespace daze

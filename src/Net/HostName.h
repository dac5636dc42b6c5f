#pragma once

#include <QString>

namespace daze {

// Hosts that came from outside (a pasted address, a camera-list file) end up in request lines,
// socket calls and URLs; only plain names and addresses get that far.
namespace HostName {

// An IP address (IPv6 without brackets), or a host name made of letters, digits, "-", "." and
// "_" only, at most 253 characters; never anything with blanks or control characters in it.
bool isAcceptable(const QString &host);

} // namespace HostName
} // namespace daze

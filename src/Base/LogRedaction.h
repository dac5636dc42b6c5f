#pragma once

#include <QString>

namespace daze {

// Removes what must never reach a log line even when a caller slips: the user info of URLs
// (rtsp://user:password@host) and the values of query parameters that carry secrets (pwd,
// password, token, ...). Everything else is kept as it stands.
QString redactSecrets(const QString &text);

} // namespace daze

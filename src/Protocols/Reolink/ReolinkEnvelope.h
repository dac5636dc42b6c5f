#pragma once

#include "Model/JsonCoding.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>
#include <string_view>

namespace daze::reolink {

// The request and reply envelopes of the Reolink HTTP JSON API, and the member-by-member
// readers every answer goes through. Pure: bytes and values in, values or a
// CameraManagementError out.
//
// One command is one POST to "/api.cgi?cmd=<name>&token=<token>" whose body is
// [{"cmd": <name>, "action": <0 or 1>, "param": {...}}]; the device answers with an array whose
// first object holds "cmd", an integer "code" (0: success), and "value" and "range" on success or
// "error" {"rspCode", "detail"} on failure.

// The address of one command. The port is always written, and the query items are
// percent-encoded by hand: QUrlQuery leaves "+" as is, which the device reads as a blank, and a
// token holding "&", "#" or "%" would otherwise break the query. An empty URL when none can be
// formed (no host).
QUrl commandURL(const QString &host, quint16 port, bool https, const QString &command,
                const std::optional<QString> &token);

// The compact request envelope, members in the order "cmd", "action", "param".
QByteArray requestBody(const QString &command, const Json &param, int action);

// Maps a reply body to the command's result: the "value" object plus the reply's "range" under
// "range". Fails with unreachable when the body is not such an envelope, authenticationFailed
// for a refused "Login", an rspCode of -6, -7 or -8 or a detail that mentions logging in, and
// rejected "<command>: <detail>" otherwise.
Json replyResult(const QString &command, const QByteArray &body);

// Member readers: a member of another type counts as missing.
//
// An integer is a JSON number without fraction that fits in 64 bits; 1.0 counts, 1.5 and 1e30
// do not.
std::optional<qint64> integer(const Json &object, std::string_view key);
std::optional<qint64> integerValue(const Json &value);
std::optional<QString> string(const Json &object, std::string_view key);
// The member when it is an object, else nullptr.
const Json *object(const Json &object, std::string_view key);
// The member when it is an object, else an empty object (a copy, for changing).
Json objectOrEmpty(const Json &object, std::string_view key);
// The member's elements when it is an array of objects only, else an empty list (one element of
// another type makes the whole list unreadable, as a typed cast of the array would).
QList<const Json *> objects(const Json &object, std::string_view key);
// A port: an integer from 1 to 65535, else the fallback. Port 0 counts as not given: a stored 0
// would make a camera that never plays.
quint16 port(const Json &object, std::string_view key, quint16 fallback);

} // namespace daze::reolink

#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace daze {

// A camera address as a user pastes it or a camera list carries it:
// "rtsp://user:password@host:port/path", "rtsps://…", or scheme-less "host:port/path".
// The password lands here and nowhere else: callers store it in the secret store and never
// log or show the text the address came from.
struct RTSPURL
{
    // Never empty; a host name or an IP address, IPv6 without its brackets.
    QString host;
    // Absent when the address names none; the caller applies its default.
    std::optional<std::uint16_t> port;
    // Percent-decoded; empty without credentials.
    QString username;
    QString password;
    // "rtsps:".
    bool secure = false;
    // Everything after the "/" that ends the host part, query included, not decoded.
    QString path;

    friend bool operator==(const RTSPURL &, const RTSPURL &) = default;

    // Nothing when the text is no address: neither "rtsp:" nor "rtsps:" (any case) and no
    // "/" in it, another URL scheme, an empty or malformed host, or a port outside 0…65535.
    static std::optional<RTSPURL> parse(const QString &text);
};

} // namespace daze

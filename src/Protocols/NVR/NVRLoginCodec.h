#pragma once

#include "Base/Error.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace daze {

// The login request (command 0x111) and the login answer (0x516) of a Foscam NVR control
// connection, and the tokens other connections take from that answer.
//
// Login answer payload, after opening:
//   0-3            result code, signed; 0 means accepted
//   12-15          playback token (the playback connection's)
//   20-23          CGI bind value (sent back on the CGI connection)
//   24+4i..27+4i   camera token of camera index i, 0 to 31 (opens that camera's live video)
// All little-endian; other bytes are not interpreted.
namespace NVRLoginCodec {

inline constexpr int kFieldSize = 32;
inline constexpr int kMaxCameraIndex = 31;

// No sentence of their own: a screen shows the case name.
class CodecError : public Error
{
public:
    enum class Kind { responseTooShort, cameraIndexOutOfRange };
    explicit CodecError(Kind kind, QString context = {});
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

struct LoginResponseFields
{
    std::int32_t resultCode = 0;
    std::uint32_t cgiBindValue = 0;
    friend bool operator==(const LoginResponseFields &, const LoginResponseFields &) = default;
};

// The bytes up to the first zero byte, cut to 31 bytes, zero-filled to exactly 32.
QByteArray field(const QByteArray &bytes);
// field(user name in UTF-8) followed by field(password in UTF-8): 64 bytes.
QByteArray loginRequestBody(const QString &userName, const QString &password);

// responseTooShort under 24 bytes.
LoginResponseFields loginResponseFields(const QByteArray &payload);
// responseTooShort under 16 bytes.
std::uint32_t playbackToken(const QByteArray &payload);
// cameraIndexOutOfRange outside 0 to 31 or when the payload holds no token for that index.
std::uint32_t cameraToken(const QByteArray &payload, int cameraIndex);

} // namespace NVRLoginCodec
} // namespace daze

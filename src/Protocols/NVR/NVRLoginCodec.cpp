/*
 * Builds the login request body from two fixed 32-byte zero-padded fields. It also reads the
 * signed result code, CGI bind value, playback token and per-camera tokens from an opened login
 * answer at fixed little-endian offsets. Each reader checks the payload length before touching any
 * byte, and throws a CodecError marked not worth retrying. u32 does no bounds check itself, so
 * callers must guarantee that four bytes are readable at the offset.
 */
#include "Protocols/NVR/NVRLoginCodec.h"

namespace daze::NVRLoginCodec {

namespace {

std::uint32_t u32(const QByteArray &b, qsizetype at)
{
    // Bytes at..at+3 are combined low byte first. Each char goes through uint8_t first, so a byte
    // 0xFF adds 255 instead of sign-extending into the upper bits.
    return std::uint32_t(std::uint8_t(b[at])) | (std::uint32_t(std::uint8_t(b[at + 1])) << 8)
        | (std::uint32_t(std::uint8_t(b[at + 2])) << 16) | (std::uint32_t(std::uint8_t(b[at + 3])) << 24);
}

QString caseName(CodecError::Kind kind)
{
    // Only two kinds exist, so any kind other than responseTooShort is named
    // cameraIndexOutOfRange.
    return kind == CodecError::Kind::responseTooShort ? QStringLiteral("responseTooShort")
                                                      : QStringLiteral("cameraIndexOutOfRange");
}

} // namespace

CodecError::CodecError(Kind kind, QString context)
    : Error(caseName(kind), Retry::pointless, std::move(context))
    , m_kind(kind)
{ }

QByteArray field(const QByteArray &bytes)
{
    qsizetype end = bytes.indexOf('\0');
    if (end < 0)
        end = bytes.size();
    // With no zero byte the whole input counts. For example, "admin" keeps 5 bytes and gets 27
    // zeros. A 40-byte name is cut to 31 bytes plus one zero, so every field ends in at least one
    // zero byte.
    QByteArray out = bytes.left(std::min<qsizetype>(end, kFieldSize - 1));
    out.append(kFieldSize - out.size(), '\0');
    return out;
}

QByteArray loginRequestBody(const QString &userName, const QString &password)
{
    return field(userName.toUtf8()) + field(password.toUtf8());
}

LoginResponseFields loginResponseFields(const QByteArray &payload)
{
    // 24 bytes cover the result code at 0-3 and the bind value at 20-23.
    if (payload.size() < 24)
        throw CodecError(CodecError::Kind::responseTooShort,
                         QStringLiteral("login answer of %1 bytes").arg(payload.size()));
    return LoginResponseFields { std::int32_t(u32(payload, 0)), u32(payload, 20) };
}

std::uint32_t playbackToken(const QByteArray &payload)
{
    // 16 bytes cover the playback token at 12-15.
    if (payload.size() < 16)
        throw CodecError(CodecError::Kind::responseTooShort,
                         QStringLiteral("login answer of %1 bytes").arg(payload.size()));
    return u32(payload, 12);
}

std::uint32_t cameraToken(const QByteArray &payload, int cameraIndex)
{
    // Camera i's token ends at byte 27+4i, so the payload needs 28+4i bytes. Index 3, for example,
    // needs 40 bytes and reads offset 36. A bad index and a short payload both report
    // cameraIndexOutOfRange.
    if (cameraIndex < 0 || cameraIndex > kMaxCameraIndex || payload.size() < 28 + 4 * qsizetype(cameraIndex))
        throw CodecError(
            CodecError::Kind::cameraIndexOutOfRange,
            QStringLiteral("camera index %1, login answer of %2 bytes").arg(cameraIndex).arg(payload.size()));
    return u32(payload, 24 + 4 * qsizetype(cameraIndex));
}

} // namespace daze::NVRLoginCodec

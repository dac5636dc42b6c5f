#pragma once

#include "Base/NVRCrypto.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <span>

namespace daze {

// The byte layouts of Foscam's direct talk protocol, with no connection: what the channel
// writes and how it reads what the camera sends. Every reader checks lengths before it trusts
// them; every failure is a FoscamTalkError.
//
// A frame (both ways) is: command (u32 LE), "FOSC", body length (u32 LE), body.
//   600  key exchange, the client's RSA public key in clear / the RSA-encrypted session key block
//   4    talk-open, 5 talk-close: a 160-byte control body, AES-128-CBC (zero IV per message)
//   20   the camera's answer to talk-open, AES-128-CBC, 16 to 4096 bytes
//   6    audio: 964 payload bytes of which only the first 128 are encrypted
namespace FoscamTalkCodec {

inline constexpr std::uint32_t kKeyExchange = 600;
inline constexpr std::uint32_t kTalkOpen = 4;
inline constexpr std::uint32_t kTalkClose = 5;
inline constexpr std::uint32_t kAudio = 6;
inline constexpr std::uint32_t kOpenAnswer = 20;
inline constexpr int kHeaderBytes = 12;
inline constexpr int kSessionBlockBytes = 64;
inline constexpr int kPublicKeyBytes = 74;
inline constexpr int kControlBodyBytes = 160;
inline constexpr int kMaxOpenReplyBytes = 4096;
inline constexpr int kAudioPayloadBytes = 964;
inline constexpr int kAudioEncryptedBytes = 128;
inline constexpr int kMaxAudioSamples = 480;
inline constexpr int kAudioFrameBytes = kHeaderBytes + kAudioPayloadBytes;

// The fixed request that opens the talk connection (76 bytes; its Host is always this text).
QByteArray openingRequest();

QByteArray uint32(std::uint32_t value);
// The little-endian value at `offset`; the caller makes sure four bytes are there.
std::uint32_t readUInt32(const QByteArray &bytes, int offset);

QByteArray derLength(int length);
// An INTEGER of a big-endian magnitude (leading zeros dropped, a 00 in front of a set top bit).
QByteArray derInteger(const QByteArray &bigEndianMagnitude);
QByteArray derSequence(const QByteArray &content);
// SEQUENCE { INTEGER modulus, INTEGER 65537 } for a modulus written as 64 big-endian bytes.
QByteArray publicKeyDER(const BigUInt &modulus);

QByteArray clearFrame(std::uint32_t command, const QByteArray &body);
// The 98-byte key exchange frame; invalidPublicKey unless the key is 74 bytes in DER.
QByteArray keyExchangeFrame(const BigUInt &modulus);

struct FrameHeader
{
    std::uint32_t command = 0;
    bool magic = false; // "FOSC" at bytes 4 to 7
    std::uint32_t length = 0;
};
// Reads a 12-byte header (shorter input is read as zeros past its end and has no magic).
FrameHeader readHeader(const QByteArray &bytes);

// Checks the header of the session key reply: 600, "FOSC", 64.
void checkKeyReplyHeader(const FrameHeader &header);
// The 16-byte AES key out of the 64-byte RSA block; invalidSessionKey unless bytes 4..7 say 16.
QByteArray sessionKey(const QByteArray &block, const NVRCrypto::KeyPair &pair);

// 160 bytes: user name and password as NUL-padded 64-byte fields, sequence, enabled, zeros.
// invalidCredentialLength for a text over 63 UTF-8 bytes or holding a NUL.
QByteArray talkControlBody(const QString &username, const QString &password, std::uint32_t sequence,
                           bool enabled);

// AES-128-CBC, zero IV, no padding; cryptoFailure for a key that is not 16 bytes, data that is
// not whole blocks, or a refusal of the cipher.
QByteArray aesCBC(const QByteArray &data, const QByteArray &key, bool decrypt);
// A frame whose body (zero-filled to whole blocks) is encrypted; invalidSessionKey for a key
// that is not 16 bytes.
QByteArray encryptedFrame(std::uint32_t command, const QByteArray &body, const QByteArray &key);

// Checks the header of the talk-open answer before its body is read: "FOSC" and a length of
// 16..4096 in whole blocks, else unexpectedOpenReply(command).
void checkOpenReplyHeader(const FrameHeader &header);
// The result code (signed) of an answer whose header passed; unexpectedOpenReply unless the
// command is 20, cryptoFailure when the body cannot be decrypted.
std::int32_t openReplyResult(const FrameHeader &header, const QByteArray &body, const QByteArray &key);

// The 976-byte audio frame of up to 480 samples (more are cut off).
QByteArray audioFrame(std::span<const std::int16_t> samples, const QByteArray &key);

} // namespace FoscamTalkCodec
} // namespace daze

#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <array>
#include <cstdint>
#include <variant>

namespace daze {

// Command codes of the Foscam NVR binary protocol. Requests go to the recorder (0x1xx),
// answers come from it (0x5xx, 0x9xx).
namespace NVRCommand {
inline constexpr std::uint16_t keyExchangeRequest = 0x110;
inline constexpr std::uint16_t keyExchangeAnswer = 0x515;
inline constexpr std::uint16_t login = 0x111;
inline constexpr std::uint16_t loginAnswer = 0x516;
inline constexpr std::uint16_t heartbeat = 0x114;
inline constexpr std::uint16_t cgiBind = 0x11E;
inline constexpr std::uint16_t cgiBindAccepted = 0x904;
inline constexpr std::uint16_t cgiQuery = 0x11F;
inline constexpr std::uint16_t cgiQueryAnswer = 0x523;
inline constexpr std::uint16_t forwardedCommand = 0x123;
inline constexpr std::uint16_t forwardedCommandAnswer = 0x539;
inline constexpr std::uint16_t seriesRequest = 0x121;
inline constexpr std::uint16_t recordingSearch = 0x107;
inline constexpr std::uint16_t openLiveVideo = 0x100;
inline constexpr std::uint16_t openLiveVideoAnswer = 0x500;
inline constexpr std::uint16_t liveMediaFrame = 0x506;
inline constexpr std::uint16_t closeLiveVideo = 0x101;
inline constexpr std::uint16_t closeAcknowledgement = 0x501;
inline constexpr std::uint16_t talkOpen = 0x104;
inline constexpr std::uint16_t talkClose = 0x105;
inline constexpr std::uint16_t talkAudio = 0x106;
inline constexpr std::uint16_t openPlayback = 0x108;
inline constexpr std::uint16_t openPlaybackAnswer = 0x50B;
inline constexpr std::uint16_t playbackControl = 0x10A;
inline constexpr std::uint16_t closePlayback = 0x109;
inline constexpr std::uint16_t recordedMediaFrame = 0x513;
// The header builder gives this one the extra-flags byte 0x14; nothing here sends it.
inline constexpr std::uint16_t flaggedCommand = 0x120;
} // namespace NVRCommand

// One Foscam NVR frame: a 16-byte header and its body.
//
// Header, multi-byte fields little-endian:
//   0      bit 0 encryption flag, bits 1-7 version (this client writes version 4)
//   1      channel (0 for connection-level messages; its meaning depends on the command)
//   2-3    command
//   4      padding: zero bytes appended after the payload before encryption, 0 to 15
//   5-6    extra flags (byte 6 is 0x14 for command 0x120, otherwise zero)
//   7      reserved, zero
//   8-11   "FSNR"
//   12-15  payload length, before padding
// followed by padding + payload length bytes of body, encrypted or not.
//
// Requests are sealed and answers opened by one rule each, seal() and openedPayload(): the
// body is zero-filled to a multiple of 16, encrypted with AES-128-ECB under the connection's
// session key, and the header carries the unpadded length.
struct NVRFrame
{
    std::uint8_t version = 0;
    bool encryptionFlag = false;
    std::uint8_t channel = 0;
    std::uint16_t command = 0;
    std::uint8_t padding = 0;
    std::uint16_t extraFlags = 0;
    std::uint32_t payloadLength = 0;
    // padding + payloadLength bytes, exactly as received.
    QByteArray body;

    friend bool operator==(const NVRFrame &, const NVRFrame &) = default;

    static constexpr qsizetype kHeaderSize = 16;
    static constexpr std::array<char, 4> kMagic { 'F', 'S', 'N', 'R' };
    // No answer of the recorder comes near this; a header announcing more is broken or
    // hostile, and waiting for its body would only pin memory.
    static constexpr std::uint32_t kMaxPayloadLength = 16u * 1024 * 1024;
    // Answers whose bodies are never decrypted, whatever their encryption flag says.
    static constexpr std::array<std::uint16_t, 6> kUnencryptedResponses { 0x515, 0x506, 0x507,
                                                                          0x513, 0x514, 0x52A };

    // Checked in this order; the first that applies is reported.
    enum class ParseError {
        incompleteHeader, // fewer than 16 bytes
        invalidMagic, // bytes 8-11 are not "FSNR"
        invalidPadding, // byte 4 above 15
        oversized, // payload length above kMaxPayloadLength
        incompleteBody, // fewer than 16 + padding + payload length bytes
        reservedByteSet, // byte 7 not zero
    };
    // Whether more bytes could ever turn this into a frame: false for a header that is broken
    // for good, so a stream that starts with one can yield nothing further.
    static bool isPermanent(ParseError error)
    {
        return error != ParseError::incompleteHeader && error != ParseError::incompleteBody;
    }
    static const char *name(ParseError error);

    // The 16 header bytes; the caller appends the body. With padForCipher the padding byte
    // says how many zero bytes fill the payload to a multiple of 16.
    static QByteArray buildHeader(std::uint16_t command, std::uint32_t payloadLength, std::uint8_t channel,
                                  bool encryptionFlag, bool padForCipher);
    // The frame at the front of `bytes`; later bytes are ignored and nothing is consumed: the
    // caller removes wireSize() bytes.
    static std::variant<NVRFrame, ParseError> parse(QByteArrayView bytes);
    // What parse() checks, without copying the body out: the whole frame's wireSize() when the
    // front of `bytes` is one.
    static std::variant<qsizetype, ParseError> measure(QByteArrayView bytes);

    // 16 + padding + payload length.
    qsizetype wireSize() const { return kHeaderSize + padding + qsizetype(payloadLength); }
    // Encryption flag set and the command not one of kUnencryptedResponses.
    bool needsDecryption() const;

    // A whole request: header (encryption set, padded) and the body zero-filled to a multiple
    // of 16 and encrypted under `sessionKey`. Throws NVRCrypto::CryptoError (aesFailed).
    static QByteArray seal(std::uint16_t command, std::uint8_t channel, const QByteArray &plainBody,
                           const QByteArray &sessionKey);
    // The payload: the body decrypted when needsDecryption(), then cut to payloadLength.
    // Throws NVRCrypto::CryptoError (aesFailed) for a body that is no whole number of blocks.
    QByteArray openedPayload(const QByteArray &sessionKey) const &;
    // The same, taking the body along: a body that needs no decryption is not copied.
    QByteArray openedPayload(const QByteArray &sessionKey) &&;
};

} // namespace daze

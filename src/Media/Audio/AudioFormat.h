#pragma once

#include "Protocols/RTSP/SDPSession.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringView>

#include <array>
#include <optional>

namespace daze {

// The AAC decoder configuration of an RFC 3640 stream (AAC-hbr mode), read from the media's
// format parameters.
struct AACConfig
{
    // The MPEG-4 AudioSpecificConfig from the "config" parameter, handed to the decoder whole
    // (it may carry an SBR extension after the first two bytes).
    QByteArray audioSpecificConfig;
    double sampleRate = 0; // from the config's sampling frequency index
    int channels = 1; // the channel configuration; 1 when the config says 0
    // RFC 3640 section 3.2.1 AU-header field widths, in bits. Always within the ranges below,
    // which keeps the header reader finite and its fields within 32 bits.
    int sizeLength = 13;
    int indexLength = 3;
    int indexDeltaLength = 3;

    static constexpr int kMaxFieldBits = 32;

    // ISO/IEC 14496-3 table 1.18: sampling frequency index 0..12 to rate in Hz.
    static constexpr std::array<double, 13> sampleRates { 96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                          22050, 16000, 12000, 11025, 8000,  7350 };

    // Nothing when "config" is missing, not hex, shorter than 2 bytes or names a reserved or
    // escape sampling index, and when a field width is out of range (a size length outside
    // 1..32, an index or index-delta length outside 0..32): such a stream cannot be split.
    static std::optional<AACConfig> fromFmtp(const QMap<QString, QString> &fmtp);

    bool operator==(const AACConfig &) const = default;
};

// How one stream's audio is coded, as far as the live audio player needs to know.
class AudioFormat
{
public:
    enum class Codec {
        aac, // MPEG-4 AAC, RFC 3640 AAC-hbr
        muLaw, // G.711 mu-law
        aLaw, // G.711 A-law
        pcm16, // 16-bit little-endian signed mono PCM; only from sources whose protocol carries it
    };

    static AudioFormat aac(AACConfig config);
    static AudioFormat muLaw(double sampleRate);
    static AudioFormat aLaw(double sampleRate);
    static AudioFormat pcm16(double sampleRate);

    // The format of one session-description section, or nothing when it is not audio or its
    // encoding is not one this system plays (L16, G.726, Opus, AAC in other modes...).
    static std::optional<AudioFormat> fromMedia(const SDPSession::Media &media);

    Codec codec() const { return m_codec; }
    // Samples per second of the decoded audio (for AAC the config's rate).
    double sampleRate() const { return m_sampleRate; }
    // The AAC configuration; nullptr for the other codecs.
    const AACConfig *aacConfig() const { return m_aac ? &*m_aac : nullptr; }

    // For log lines: "AAC 16000 Hz, 1 ch", "PCMU 8000 Hz".
    QString description() const;

    // Same codec with equal payloads (every AACConfig field, or the sample rate).
    bool operator==(const AudioFormat &) const = default;

private:
    AudioFormat(Codec codec, double sampleRate, std::optional<AACConfig> aac);

    Codec m_codec = Codec::muLaw;
    double m_sampleRate = 8000;
    std::optional<AACConfig> m_aac;
};

// Hexadecimal digit pairs (either case) to bytes; nothing for an odd length or a non-hex digit.
std::optional<QByteArray> bytesFromHex(QStringView hex);

} // namespace daze

#include "Media/Audio/AudioFormat.h"

#include <utility>

namespace daze {

namespace {

// An fmtp integer: an optional sign and decimal digits; anything else is unreadable.
std::optional<int> fmtpInteger(const QString &text)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    return ok ? std::optional<int>(value) : std::nullopt;
}

// RFC 3640 parameter names are case-insensitive (section 4.1), and cameras spell them
// "sizeLength", "SizeLength" or "sizelength".
std::optional<QString> caseInsensitiveValue(const QMap<QString, QString> &fmtp, QStringView name)
{
    for (auto it = fmtp.cbegin(); it != fmtp.cend(); ++it) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0)
            return it.value();
    }
    return std::nullopt;
}

int fieldLength(const QMap<QString, QString> &fmtp, QStringView name, int fallback)
{
    const auto text = caseInsensitiveValue(fmtp, name);
    if (!text)
        return fallback;
    return fmtpInteger(*text).value_or(fallback);
}

} // namespace

std::optional<QByteArray> bytesFromHex(QStringView hex)
{
    if (hex.size() % 2 != 0)
        return std::nullopt;
    auto nibble = [](QChar c) -> int {
        const char16_t u = c.unicode();
        if (u >= u'0' && u <= u'9')
            return u - u'0';
        if (u >= u'a' && u <= u'f')
            return u - u'a' + 10;
        if (u >= u'A' && u <= u'F')
            return u - u'A' + 10;
        return -1;
    };
    QByteArray bytes;
    bytes.reserve(hex.size() / 2);
    for (qsizetype i = 0; i < hex.size(); i += 2) {
        const int high = nibble(hex[i]);
        const int low = nibble(hex[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes.append(char((high << 4) | low));
    }
    return bytes;
}

std::optional<AACConfig> AACConfig::fromFmtp(const QMap<QString, QString> &fmtp)
{
    const auto configText = fmtp.constFind(QStringLiteral("config"));
    if (configText == fmtp.cend())
        return std::nullopt;
    const auto bytes = bytesFromHex(*configText);
    if (!bytes || bytes->size() < 2)
        return std::nullopt;

    // ISO/IEC 14496-3 1.6.2.1: 5 bits audio object type, 4 bits sampling frequency index,
    // 4 bits channel configuration. Index 13 and 14 are reserved, 15 escapes to an explicit
    // 24-bit rate, which no camera sends.
    const auto b0 = quint8(bytes->at(0));
    const auto b1 = quint8(bytes->at(1));
    const int frequencyIndex = ((b0 & 7) << 1) | (b1 >> 7);
    if (frequencyIndex >= int(sampleRates.size()))
        return std::nullopt;

    AACConfig config;
    config.audioSpecificConfig = *bytes;
    config.sampleRate = sampleRates[frequencyIndex];
    const int channelConfiguration = (b1 >> 3) & 15;
    config.channels = channelConfiguration == 0 ? 1 : channelConfiguration;
    config.sizeLength = fieldLength(fmtp, u"sizelength", 13);
    config.indexLength = fieldLength(fmtp, u"indexlength", 3);
    config.indexDeltaLength = fieldLength(fmtp, u"indexdeltalength", 3);

    // A zero size length would make the AU-header loop read nothing forever; widths beyond 32
    // bits cannot be meant (RFC 3640 AU sizes fit in 16 bits in practice).
    if (config.sizeLength < 1 || config.sizeLength > kMaxFieldBits)
        return std::nullopt;
    if (config.indexLength < 0 || config.indexLength > kMaxFieldBits)
        return std::nullopt;
    if (config.indexDeltaLength < 0 || config.indexDeltaLength > kMaxFieldBits)
        return std::nullopt;
    return config;
}

AudioFormat::AudioFormat(Codec codec, double sampleRate, std::optional<AACConfig> aac)
    : m_codec(codec)
    , m_sampleRate(sampleRate)
    , m_aac(std::move(aac))
{ }

AudioFormat AudioFormat::aac(AACConfig config)
{
    const double rate = config.sampleRate;
    return AudioFormat(Codec::aac, rate, std::move(config));
}

AudioFormat AudioFormat::muLaw(double sampleRate)
{
    return AudioFormat(Codec::muLaw, sampleRate, std::nullopt);
}

AudioFormat AudioFormat::aLaw(double sampleRate)
{
    return AudioFormat(Codec::aLaw, sampleRate, std::nullopt);
}

AudioFormat AudioFormat::pcm16(double sampleRate)
{
    return AudioFormat(Codec::pcm16, sampleRate, std::nullopt);
}

std::optional<AudioFormat> AudioFormat::fromMedia(const SDPSession::Media &media)
{
    if (media.type != SDPSession::Media::MediaType::audio)
        return std::nullopt;

    // rtpmap text: encoding name / clock rate [/ channels] (RFC 4566 section 6).
    const QString name = media.rtpMapName.value_or(QString()).toUpper();
    double rate = 8000;
    const auto fields = name.split(u'/');
    if (fields.size() >= 2) {
        bool ok = false;
        const double parsed = fields[1].toDouble(&ok);
        if (ok)
            rate = parsed;
    }

    if (name.startsWith(u"MPEG4-GENERIC")) {
        // Only AAC-hbr is split here (RFC 3640 section 3.3.6); the rtpmap rate plays no part,
        // the decoder runs at the config's rate.
        const auto mode = media.fmtp.constFind(QStringLiteral("mode"));
        if (mode == media.fmtp.cend() || mode->compare(u"aac-hbr", Qt::CaseInsensitive) != 0)
            return std::nullopt;
        auto config = AACConfig::fromFmtp(media.fmtp);
        if (!config)
            return std::nullopt;
        return aac(std::move(*config));
    }
    // Static payload types 0 and 8 need no rtpmap (RFC 3551 table 4).
    if (name.startsWith(u"PCMU") || (name.isEmpty() && media.payloadType == 0))
        return muLaw(rate);
    if (name.startsWith(u"PCMA") || (name.isEmpty() && media.payloadType == 8))
        return aLaw(rate);
    return std::nullopt;
}

QString AudioFormat::description() const
{
    const QString rate = QString::number(m_sampleRate, 'f', 0) + QStringLiteral(" Hz");
    switch (m_codec) {
    case Codec::aac:
        return QStringLiteral("AAC ") + rate + QStringLiteral(", ") + QString::number(m_aac->channels)
            + QStringLiteral(" ch");
    case Codec::muLaw:
        return QStringLiteral("PCMU ") + rate;
    case Codec::aLaw:
        return QStringLiteral("PCMA ") + rate;
    case Codec::pcm16:
        return QStringLiteral("PCM16 ") + rate;
    }
    return rate;
}

} // namespace daze

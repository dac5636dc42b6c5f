#pragma once

#include "Media/Audio/AudioFormat.h"
#include "Protocols/RTP/RTPPacket.h"

#include "support/TestSupport.h"

#include <QFile>
#include <QList>

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <vector>

namespace daze::test {

// A stream captured from GStreamer's payloaders (tests/data/audio/make_captures.sh): RTP
// packets framed as RFC 4571, with a 16-bit length before each.
inline QList<RTPPacket> capturedPackets(const QString &name)
{
    QFile file(testDataPath(QStringLiteral("audio/%1.rtp").arg(name)));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    QList<RTPPacket> packets;
    for (qsizetype at = 0; at + 2 <= bytes.size();) {
        const qsizetype length = (qsizetype(quint8(bytes[at])) << 8) | quint8(bytes[at + 1]);
        if (at + 2 + length > bytes.size())
            break;
        if (auto packet = RTPPacket::parse(bytes.mid(at + 2, length)))
            packets.append(*packet);
        at += 2 + length;
    }
    return packets;
}

// The format a camera's session description would announce for a captured stream.
inline std::optional<AudioFormat> capturedFormat(const QString &name)
{
    if (name.startsWith(u"pcmu"))
        return AudioFormat::muLaw(8000);
    if (name.startsWith(u"pcma"))
        return AudioFormat::aLaw(8000);
    QFile file(testDataPath(QStringLiteral("audio/%1.config").arg(name)));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const auto config = AACConfig::fromFmtp(
        { { QStringLiteral("config"), QString::fromLatin1(file.readAll().trimmed()) } });
    return config ? std::optional(AudioFormat::aac(*config)) : std::nullopt;
}

struct Tone
{
    double frequency = 0; // Hz, from the median spacing of upward zero crossings
    double rms = 0; // of the whole span
};

// Pitch from the median period, so one glitch (a lost block, a click) does not move it.
inline Tone measureTone(std::span<const float> samples, double sampleRate)
{
    Tone tone;
    if (samples.empty())
        return tone;
    double sum = 0;
    std::optional<double> previous;
    std::vector<double> periods;
    for (size_t i = 0; i < samples.size(); ++i) {
        sum += double(samples[i]) * samples[i];
        if (i > 0 && samples[i - 1] < 0 && samples[i] >= 0) {
            // Linear interpolation between the two samples.
            const double at = double(i - 1) + samples[i - 1] / double(samples[i - 1] - samples[i]);
            if (previous)
                periods.push_back(at - *previous);
            previous = at;
        }
    }
    tone.rms = std::sqrt(sum / double(samples.size()));
    if (!periods.empty()) {
        std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
        tone.frequency = sampleRate / periods[periods.size() / 2];
    }
    return tone;
}

} // namespace daze::test

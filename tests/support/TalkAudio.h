#pragma once

// Test sound for the talk channels: a 1 kHz tone of known level cut into chunks, and what a
// simulator saved read back and measured (frequency, level, signal-to-noise against the source).

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <cmath>
#include <cstdint>
#include <vector>

namespace daze::test {

constexpr double kTonePeak = 8231; // -12 dBFS

inline std::vector<std::int16_t> tone(int rate, int count, int offset = 0, double frequency = 1000,
                                      double peak = kTonePeak)
{
    std::vector<std::int16_t> samples(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        samples[std::size_t(i)]
            = std::int16_t(std::lround(peak * std::sin(2 * M_PI * frequency * (offset + i) / rate)));
    return samples;
}

inline std::vector<std::int16_t> samplesOf(const QByteArray &pcm)
{
    std::vector<std::int16_t> samples(std::size_t(pcm.size() / 2));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = std::int16_t(std::uint8_t(pcm[qsizetype(2 * i)])
                                  | (std::uint8_t(pcm[qsizetype(2 * i + 1)]) << 8));
    return samples;
}

// The PCM of a 16-bit WAV file with the plain 44-byte header.
inline std::vector<std::int16_t> wavSamples(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return samplesOf(file.readAll().mid(44));
}

// Any audio file decoded by ffmpeg to 16-bit mono PCM at its own rate; empty when ffmpeg fails.
inline std::vector<std::int16_t> ffmpegDecode(const QString &path)
{
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 { QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), path,
                   QStringLiteral("-f"), QStringLiteral("s16le"), QStringLiteral("-ac"), QStringLiteral("1"),
                   QStringLiteral("-") });
    if (!ffmpeg.waitForFinished(60'000) || ffmpeg.exitCode() != 0)
        return {};
    return samplesOf(ffmpeg.readAllStandardOutput());
}

// The same samples through ffmpeg's own IMA ADPCM (WAV flavour) and back.
inline std::vector<std::int16_t> ffmpegADPCMRoundTrip(const std::vector<std::int16_t> &samples, int rate,
                                                      const QString &scratchWav)
{
    QProcess encode;
    encode.start(QStringLiteral("ffmpeg"),
                 { QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
                   QStringLiteral("s16le"), QStringLiteral("-ar"), QString::number(rate),
                   QStringLiteral("-ac"), QStringLiteral("1"), QStringLiteral("-i"), QStringLiteral("-"),
                   QStringLiteral("-c:a"), QStringLiteral("adpcm_ima_wav"), scratchWav });
    encode.waitForStarted();
    encode.write(reinterpret_cast<const char *>(samples.data()), qint64(samples.size() * 2));
    encode.closeWriteChannel();
    if (!encode.waitForFinished(60'000) || encode.exitCode() != 0)
        return {};
    return ffmpegDecode(scratchWav);
}

// Signal-to-noise of `heard` against `sent` over their common length, in dB.
inline double snr(const std::vector<std::int16_t> &sent, const std::vector<std::int16_t> &heard)
{
    const std::size_t n = std::min(sent.size(), heard.size());
    double signal = 0, noise = 0;
    for (std::size_t i = 0; i < n; ++i) {
        signal += double(sent[i]) * sent[i];
        const double error = double(heard[i]) - sent[i];
        noise += error * error;
    }
    return noise == 0 ? 200 : 10 * std::log10(signal / noise);
}

struct ToneMeasure
{
    double frequency = 0; // Hz, from the zero crossings
    double levelDbfs = -200; // the peak of a sine with the measured RMS
};

inline ToneMeasure measureTone(const std::vector<std::int16_t> &samples, int rate)
{
    ToneMeasure measure;
    if (samples.size() < 2)
        return measure;
    int crossings = 0;
    double sum = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        crossings += (samples[i - 1] < 0) != (samples[i] < 0);
        sum += double(samples[i]) * samples[i];
    }
    measure.frequency = crossings / 2.0 / (double(samples.size()) / rate);
    const double rms = std::sqrt(sum / double(samples.size() - 1));
    measure.levelDbfs = 20 * std::log10(rms * std::sqrt(2.0) / 32768);
    return measure;
}

} // namespace daze::test

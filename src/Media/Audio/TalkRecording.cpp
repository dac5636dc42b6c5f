/*
 * Collects one talk's 16-bit mono samples in memory as little-endian bytes and writes them on
 * finish after a 44-byte PCM WAV header. make turns the path setting and the rate into a
 * recording, or into nothing. append stops at the byte cap. finish comes last, since the header
 * takes the final data size.
 */
#include "Media/Audio/TalkRecording.h"

#include "Base/TalkLog.h"
#include "Storage/KeyValueStore.h"

#include <QDir>
#include <QSaveFile>

#include <cmath>

namespace daze {

namespace {
// Least significant byte first, so 0x12345678 gives the bytes 78 56 34 12.
QByteArray u32(std::uint32_t value)
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = char((value >> (8 * i)) & 0xFF);
    return bytes;
}

QByteArray u16(std::uint16_t value)
{
    return QByteArray(1, char(value & 0xFF)) + char(value >> 8);
}

// Only "~" alone or a "~/" prefix is expanded; any other path, "~name" included, is used as given.
QString expandedPath(const QString &path)
{
    if (path == QLatin1String("~"))
        return QDir::homePath();
    if (path.startsWith(QLatin1String("~/")))
        return QDir::homePath() + path.mid(1);
    return path;
}
} // namespace

std::unique_ptr<TalkRecording> TalkRecording::make(double sampleRate, const KeyValueStore &settings)
{
    const std::optional<QByteArray> stored = settings.data(QLatin1String(kSettingKey));
    if (!stored)
        return nullptr;
    const QString path = QString::fromUtf8(*stored);
    // The rate times two must fit the header's 32-bit byte rate.
    if (path.isEmpty() || !(sampleRate > 0) || sampleRate * 2 > double(0xFFFFFFFFu))
        return nullptr;
    // The rate is rounded to the nearest whole number, so 44100.4 is written as 44100.
    return std::make_unique<TalkRecording>(expandedPath(path), int(std::lround(sampleRate)));
}

TalkRecording::TalkRecording(QString path, int sampleRate, std::uint64_t maxDataBytes)
    : m_path(std::move(path))
    , m_sampleRate(sampleRate)
    , m_maxDataBytes(std::min(maxDataBytes, kMaxDataBytes))
{ }

void TalkRecording::append(const std::vector<std::int16_t> &samples)
{
    for (const std::int16_t sample : samples) {
        // The check runs before each sample, so the data stays a whole number of samples within
        // the cap. With a cap of 5, two samples fill 4 bytes and the third stops the append
        // because 4 + 2 > 5.
        if (std::uint64_t(m_data.size()) + 2 > m_maxDataBytes) {
            // The message is logged only the first time the cap is met.
            if (!m_full)
                TalkLog::info(QStringLiteral("talk recording is full; later audio is not kept"));
            m_full = true;
            return;
        }
        // The cast keeps the two's-complement bits, so -1 is stored as FF FF.
        const auto value = std::uint16_t(sample);
        m_data.append(char(value & 0xFF));
        m_data.append(char(value >> 8));
    }
}

QByteArray TalkRecording::header(int sampleRate, std::uint32_t dataBytes)
{
    // Fields in order: the RIFF size (data + 36), the fmt chunk length 16, format 1 (PCM), one
    // channel, the rate, the byte rate (rate × 2), block align 2, and 16 bits per sample.
    return QByteArrayLiteral("RIFF") + u32(dataBytes + 36) + QByteArrayLiteral("WAVEfmt ") + u32(16) + u16(1)
        + u16(1) + u32(std::uint32_t(sampleRate)) + u32(std::uint32_t(sampleRate) * 2) + u16(2) + u16(16)
        + QByteArrayLiteral("data") + u32(dataBytes);
}

void TalkRecording::finish()
{
    QSaveFile file(m_path);
    // The user's voice is theirs alone: owner-only, set on the temporary file while it is still
    // empty (QSaveFile would take 0666 less the umask, or an existing file's mode), and kept by
    // the rename.
    const bool written = file.open(QIODevice::WriteOnly)
        && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        && file.write(header(m_sampleRate, std::uint32_t(m_data.size()))) == 44
        && file.write(m_data) == m_data.size() && file.commit();
    // The chain stops at the first step that fails, and commit runs only after both writes were
    // complete.
    if (written)
        TalkLog::info(QStringLiteral("talk recording saved to ") + m_path);
    else
        TalkLog::info(QStringLiteral("talk recording failed: ") + file.errorString());
}

} // namespace daze

#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace daze {

class KeyValueStore;

// A WAV copy of what one talk sent, for diagnosis: made only when the setting
// "TalkRecordingPath" names a file (a leading "~" is the home folder), filled by the send loop
// and written once when the talk ends, through a temporary file, so a failed write leaves no
// half file behind. The file is the user's alone (0600), whatever the umask or the mode of a
// file it replaces.
//
// A WAV's sizes are 32-bit: samples past what the file can describe are not kept (logged once).
// Main thread only.
class TalkRecording
{
public:
    static constexpr auto kSettingKey = "TalkRecordingPath";
    // The most sample bytes one file can describe (its RIFF size is bytes + 36).
    static constexpr std::uint64_t kMaxDataBytes = 0xFFFFFFFFull - 36 - 1;

    // Nothing unless the setting holds a non-empty path.
    static std::unique_ptr<TalkRecording> make(double sampleRate, const KeyValueStore &settings);

    TalkRecording(QString path, int sampleRate, std::uint64_t maxDataBytes = kMaxDataBytes);

    // Each sample as two bytes, little-endian.
    void append(const std::vector<std::int16_t> &samples);
    // Writes the file and logs how it went.
    void finish();

    const QString &path() const { return m_path; }
    const QByteArray &data() const { return m_data; }
    // The 44-byte header for `dataBytes` bytes of samples at `sampleRate`.
    static QByteArray header(int sampleRate, std::uint32_t dataBytes);

private:
    QString m_path;
    int m_sampleRate;
    std::uint64_t m_maxDataBytes;
    QByteArray m_data;
    bool m_full = false;
};

} // namespace daze

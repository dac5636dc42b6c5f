#pragma once

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <cstdint>
#include <memory>
#include <vector>

namespace daze {

class KeyValueStore;
class SerialQueue;

// A WAV copy of what one talk sent, for diagnosis: made only when the setting
// "TalkRecordingPath" names a file (a leading "~" is the home folder) and filled by the send
// loop. The samples are streamed to a temporary file by a worker thread of the recording's own
// as they come, never held in memory; the end puts the sizes into the header and the file in
// its place, so a failed write leaves no half file behind. A finished recording's worker has
// nothing left to do, so destroying it after finish() never waits for the disk.
// The file is the user's alone (0600), whatever the umask or the mode of a file it replaces.
//
// A WAV's sizes are 32-bit: samples past what the file can describe are not kept (logged once).
// Driven from the main thread; the file is touched only on the worker.
class TalkRecording
{
public:
    static constexpr auto kSettingKey = "TalkRecordingPath";
    // The most sample bytes one file can describe (its RIFF size is bytes + 36).
    static constexpr std::uint64_t kMaxDataBytes = 0xFFFFFFFFull - 36 - 1;

    // Nothing unless the setting holds a non-empty path.
    static std::unique_ptr<TalkRecording> make(double sampleRate, const KeyValueStore &settings);

    TalkRecording(QString path, int sampleRate, std::uint64_t maxDataBytes = kMaxDataBytes);
    // Unfinished, it is still finished, without anyone waiting.
    ~TalkRecording();

    // Each sample as two bytes, little-endian; returns at once.
    void append(const std::vector<std::int16_t> &samples);
    // Completes the file and logs how it went; ends once that is done. Once only.
    QCoro::Task<> finish();

    const QString &path() const { return m_path; }
    // Sample bytes kept so far.
    std::uint64_t dataBytes() const { return m_dataBytes; }
    // The 44-byte header for `dataBytes` bytes of samples at `sampleRate`.
    static QByteArray header(int sampleRate, std::uint32_t dataBytes);

private:
    struct File;

    QString m_path;
    int m_sampleRate;
    std::uint64_t m_maxDataBytes;
    std::uint64_t m_dataBytes = 0;
    bool m_full = false;
    std::unique_ptr<SerialQueue> m_worker;
    std::shared_ptr<File> m_file; // until finished; used on the worker only
};

} // namespace daze

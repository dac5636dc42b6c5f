#pragma once

#include <QtGlobal>

#include <mutex>
#include <span>
#include <vector>

namespace daze {

// The live audio player's jitter buffer: mono float samples, oldest first. Playback starts
// once `startAt` samples are buffered; a write that leaves more than `keepAtMost` unplayed
// skips the oldest so that exactly `startAt` remain; a read that runs dry plays out what is
// left and then gives silence until `startAt` samples have gathered again.
//
// Thread-safe. read() runs on the audio output's thread: it never allocates and holds the
// lock only for one bounded copy; writers hold it only for an append.
class SampleBuffer
{
public:
    // Played samples are dropped from the front once more than this many have been played,
    // so compaction is rare and the storage stays bounded.
    static constexpr qsizetype kCompactAfter = 65536;

    SampleBuffer(qsizetype startAt, qsizetype keepAtMost);
    // 150 ms to start, 500 ms at most, at the given rate (truncated to whole samples).
    static qsizetype startAtForRate(double sampleRate);
    static qsizetype keepAtMostForRate(double sampleRate);

    void write(std::span<const float> samples);
    // Fills `out` whole: buffered samples while playing, zeros (silence) otherwise.
    void read(std::span<float> out);
    // Empties the buffer and waits for a new start.
    void clear();

    qsizetype startAt() const { return m_startAt; }
    qsizetype keepAtMost() const { return m_keepAtMost; }
    qsizetype available() const;
    bool isPlaying() const;
    // How many samples write() has skipped so far (backlog cut back).
    qint64 skippedSamples() const;
    // How many times playback ran dry so far.
    qint64 underruns() const;

private:
    const qsizetype m_startAt;
    const qsizetype m_keepAtMost;

    mutable std::mutex m_lock;
    std::vector<float> m_storage; // guarded by m_lock
    qsizetype m_readIndex = 0; // next sample to play
    bool m_playing = false;
    qint64 m_skipped = 0;
    qint64 m_underruns = 0;
};

} // namespace daze

#include "Media/Audio/SampleBuffer.h"

#include <algorithm>

namespace daze {

namespace {
constexpr double kStartSeconds = 0.15;
constexpr double kKeepAtMostSeconds = 0.5;
} // namespace

qsizetype SampleBuffer::startAtForRate(double sampleRate)
{
    return qsizetype(sampleRate * kStartSeconds);
}

qsizetype SampleBuffer::keepAtMostForRate(double sampleRate)
{
    return qsizetype(sampleRate * kKeepAtMostSeconds);
}

SampleBuffer::SampleBuffer(qsizetype startAt, qsizetype keepAtMost)
    : m_startAt(startAt)
    , m_keepAtMost(keepAtMost)
{
    // Room for the played prefix before compaction plus a full backlog and a burst on top,
    // so steady writes do not reallocate under the lock.
    m_storage.reserve(size_t(kCompactAfter + 2 * keepAtMost + 8192));
}

void SampleBuffer::write(std::span<const float> samples)
{
    std::lock_guard lock(m_lock);
    m_storage.insert(m_storage.end(), samples.begin(), samples.end());
    const auto unplayed = qsizetype(m_storage.size()) - m_readIndex;
    if (unplayed > m_keepAtMost) {
        // A burst, or an output clock slower than the camera's: cut latency back at once.
        const qsizetype skip = unplayed - m_startAt;
        m_readIndex += skip;
        m_skipped += skip;
    }
    if (m_readIndex > kCompactAfter) {
        m_storage.erase(m_storage.begin(), m_storage.begin() + m_readIndex);
        m_readIndex = 0;
    }
}

void SampleBuffer::read(std::span<float> out)
{
    std::lock_guard lock(m_lock);
    const qsizetype available = qsizetype(m_storage.size()) - m_readIndex;
    if (!m_playing) {
        if (available < m_startAt || available == 0) {
            std::fill(out.begin(), out.end(), 0.0f);
            return;
        }
        m_playing = true;
    }
    const qsizetype copied = std::min(available, qsizetype(out.size()));
    std::copy_n(m_storage.begin() + m_readIndex, copied, out.begin());
    m_readIndex += copied;
    if (copied < qsizetype(out.size())) {
        // Underrun: play out what was left, then wait in silence for a new start.
        std::fill(out.begin() + copied, out.end(), 0.0f);
        m_playing = false;
        ++m_underruns;
    }
}

void SampleBuffer::clear()
{
    std::lock_guard lock(m_lock);
    m_storage.clear();
    m_readIndex = 0;
    m_playing = false;
}

qsizetype SampleBuffer::available() const
{
    std::lock_guard lock(m_lock);
    return qsizetype(m_storage.size()) - m_readIndex;
}

bool SampleBuffer::isPlaying() const
{
    std::lock_guard lock(m_lock);
    return m_playing;
}

qint64 SampleBuffer::skippedSamples() const
{
    std::lock_guard lock(m_lock);
    return m_skipped;
}

qint64 SampleBuffer::underruns() const
{
    std::lock_guard lock(m_lock);
    return m_underruns;
}

} // namespace daze

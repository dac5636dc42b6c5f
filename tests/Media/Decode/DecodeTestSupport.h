/*
 * Test helpers for the decode tests. frameMD5 hashes a decoded picture's planes packed with
 * alignment 1, so the hash does not depend on the decoder's line padding and can be compared with
 * reference hash lists. FrameCollector hands out a sink that records each delivered frame and the
 * delivering thread under one mutex, and its accessors return copies taken under that mutex.
 */
#pragma once

#include "Media/Decode/VideoFrame.h"
#include "Protocols/RTP/RTPPacket.h"

extern "C" {
#include <libavutil/imgutils.h>
}

#include <QCryptographicHash>
#include <QList>
#include <QString>

#include <mutex>
#include <thread>
#include <vector>

namespace daze::test {

// The MD5 that "ffmpeg -f framemd5" prints for a picture: its planes packed without padding.
inline QString frameMD5(const VideoFrame &frame)
{
    const AVFrame &f = *frame.picture;
    const auto format = AVPixelFormat(f.format);
    const int size = av_image_get_buffer_size(format, f.width, f.height, 1);
    QByteArray packed(size, Qt::Uninitialized);
    av_image_copy_to_buffer(reinterpret_cast<uint8_t *>(packed.data()), size, f.data, f.linesize, format,
                            f.width, f.height, 1);
    return QString::fromLatin1(QCryptographicHash::hash(packed, QCryptographicHash::Md5).toHex());
}

// Collects delivered frames from whichever thread delivers them.
class FrameCollector
{
public:
    // The lambda captures this, so the collector must outlive anything that may still call the
    // sink.
    FrameSink sink()
    {
        return [this](const VideoFrame &frame) {
            std::lock_guard lock(m_mutex);
            m_frames.push_back(frame);
            m_threads.push_back(std::this_thread::get_id());
        };
    }
    std::vector<VideoFrame> frames() const
    {
        std::lock_guard lock(m_mutex);
        return m_frames;
    }
    // Entries line up with frames(): index i is the thread that delivered frame i.
    std::vector<std::thread::id> threads() const
    {
        std::lock_guard lock(m_mutex);
        return m_threads;
    }
    // Copies the frames first, so the hashing runs without holding the lock.
    QStringList md5s() const
    {
        QStringList out;
        for (const VideoFrame &frame : frames())
            out.append(frameMD5(frame));
        return out;
    }
    std::size_t size() const
    {
        std::lock_guard lock(m_mutex);
        return m_frames.size();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<VideoFrame> m_frames;
    std::vector<std::thread::id> m_threads;
};

} // namespace daze::test

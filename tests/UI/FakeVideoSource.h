#pragma once

#include "Model/TalkError.h"
#include "Streaming/FrameSinkBox.h"
#include "Streaming/LatestFrameBox.h"
#include "Streaming/VideoCameraSource.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <QColor>
#include <QImage>
#include <QThread>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace daze::test {

// A picture whose left and right halves carry the given Y, U and V values (the colours are
// only labels: the test conversion copies Y, U, V into R, G, B).
inline VideoFrame makeFrame(int width, int height, QColor left, QColor right = {}, double time = 0)
{
    if (!right.isValid())
        right = left;
    AVFrame *frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    av_frame_get_buffer(frame, 32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const QColor &c = x < width / 2 ? left : right;
            frame->data[0][y * frame->linesize[0] + x] = uint8_t(c.red());
            if (x % 2 == 0 && y % 2 == 0) {
                frame->data[1][(y / 2) * frame->linesize[1] + x / 2] = uint8_t(c.green());
                frame->data[2][(y / 2) * frame->linesize[2] + x / 2] = uint8_t(c.blue());
            }
        }
    return VideoFrame::adopt(frame, time);
}

// The display image of a picture with Y, U, V copied to R, G, B, nearest sample: enough to
// tell which picture, and which part of it, reached the screen. Records where it ran.
struct RecordingConversion
{
    struct Call
    {
        std::thread::id thread;
        QSize picture;
        QSize size;
    };

    std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<Call>> calls = std::make_shared<std::vector<Call>>();

    QImage operator()(const VideoFrame &frame, QSize size) const
    {
        {
            std::lock_guard guard(*lock);
            calls->push_back({ std::this_thread::get_id(), QSize(frame.width(), frame.height()), size });
        }
        QImage image(size, QImage::Format_RGB32);
        const AVFrame &p = *frame.picture;
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x) {
                const int sx = x * p.width / size.width();
                const int sy = y * p.height / size.height();
                image.setPixel(x, y,
                               qRgb(p.data[0][sy * p.linesize[0] + sx],
                                    p.data[1][(sy / 2) * p.linesize[1] + sx / 2],
                                    p.data[2][(sy / 2) * p.linesize[2] + sx / 2]));
            }
        return image;
    }

    std::vector<Call> snapshot() const
    {
        std::lock_guard guard(*lock);
        return *calls;
    }
};

// A tile source whose frames come from a thread of the test's own.
class FakeVideoSource : public VideoCameraSource
{
public:
    explicit FakeVideoSource(bool paced = true)
        : m_paced(paced)
    { }
    ~FakeVideoSource() override { stopPushing(); }

    void setFrameSink(FrameSink sink) override { m_sink.set(std::move(sink)); }
    std::optional<VideoFrame> latestFrame() const override { return m_latest.load(); }
    bool usesPlayoutBuffer() const override { return m_paced; }
    void start() override { ++starts; }
    void stop() override { ++stops; }
    void setUseSubStream(bool sub) override { useSubStream = sub; }
    void setListening(bool on) override { listening = on; }
    QCoro::Task<std::shared_ptr<TalkChannel>> openTalk() override
    {
        throw TalkError::notConnected();
        co_return std::shared_ptr<TalkChannel> {};
    }

    // What a decoder thread does with each frame.
    void decoded(const VideoFrame &frame)
    {
        m_latest.store(frame);
        m_sink.deliver(frame);
    }
    void reconnect() { beginNewStream(); }

    // Pushes `frame` every `interval` from a thread until stopPushing().
    void startPushing(VideoFrame frame, std::chrono::milliseconds interval = std::chrono::milliseconds(40))
    {
        stopPushing();
        m_pushing = true;
        m_pusher = std::thread([this, frame, interval] {
            pusherThread = std::this_thread::get_id();
            double time = 0;
            while (m_pushing) {
                VideoFrame copy = frame;
                copy.presentationTime = time;
                time += interval.count() / 1000.0;
                decoded(copy);
                ++pushed;
                std::this_thread::sleep_for(interval);
            }
        });
    }
    void stopPushing()
    {
        m_pushing = false;
        if (m_pusher.joinable())
            m_pusher.join();
    }

    using VideoCameraSource::setAudioFormat;
    using VideoCameraSource::setCanTalk;
    using VideoCameraSource::setStatus;

    int starts = 0;
    int stops = 0;
    bool useSubStream = true;
    bool listening = false;
    std::atomic<int> pushed { 0 };
    std::atomic<std::thread::id> pusherThread;

private:
    const bool m_paced;
    LatestFrameBox m_latest;
    FrameSinkBox m_sink;
    std::atomic<bool> m_pushing { false };
    std::thread m_pusher;
};

} // namespace daze::test

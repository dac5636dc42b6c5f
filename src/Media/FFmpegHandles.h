#pragma once

#include <memory>

struct AVBufferPool;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;
struct SwsContext;

namespace daze::ffmpeg {

// Frees each FFmpeg object the way its library wants it freed (the *_free(&p) functions also
// clear the pointer, which a unique_ptr does not need). One deleter for every handle type, so
// a header holding a handle needs no FFmpeg include.
struct Deleter
{
    void operator()(AVBufferPool *pool) const;
    void operator()(AVCodecContext *context) const;
    void operator()(AVFrame *frame) const;
    void operator()(AVPacket *packet) const;
    void operator()(SwrContext *context) const;
    void operator()(SwsContext *context) const;
};

template<class T>
using Handle = std::unique_ptr<T, Deleter>;

using BufferPoolHandle = Handle<AVBufferPool>;
using CodecContextHandle = Handle<AVCodecContext>;
using FrameHandle = Handle<AVFrame>;
using PacketHandle = Handle<AVPacket>;
using ResamplerHandle = Handle<SwrContext>;
using ScalerHandle = Handle<SwsContext>;

} // namespace daze::ffmpeg

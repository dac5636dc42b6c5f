// Converting a decoded picture for display: YUV 4:2:0 to RGB32 and scaling in one pass, per
// candidate, on the same pictures and target sizes, each with its PSNR against FFmpeg's own
// conversion (libswscale's bicubic, the `scale` filter's default) to the same size:
//
// - swscale with area averaging, bilinear and fast bilinear filtering (no accurate rounding);
// - libyuv (SIMD): convert at the picture's size, then scale the RGB image bilinearly; and
//   the other order: scale the YUV planes (box filter when shrinking), then convert at the
//   size shown, which touches 1.5 bytes a pixel while scaling instead of 4;
// - FrameConverter, the display's own conversion (pooled output buffers included).
//
// The pictures are one frame each of FFmpeg's testsrc2 (text, colour ramps, sharp saturated
// edges: the hardest case for a scaler) and mandelbrot, 640x360 and 1920x1080, made at start with
// ffmpeg; the targets a grid tile (400x250), a 4x4 grid's tile in a 1600-pixel window (395x222: an
// odd width, which libswscale converts on its slow path) and a full window (1600x1000).
//
//   bench_frame_conversion [--benchmark_filter=...]
//
// Exit status: 0 when FrameConverter stays at 40 dB or more in every case, 1 when not, 3 when a
// candidate could not be measured (a "FAILED: ..." line says why).
#include "Media/Decode/FrameConverter.h"

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#ifdef DAZE_HAVE_LIBYUV
#include <libyuv.h>
#endif

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSize>
#include <QString>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace daze;

namespace {

struct Picture
{
    std::string name;
    VideoFrame frame;
};

// One frame of an ffmpeg test source as planar YUV 4:2:0, limited range, BT.601 as signalled.
bool makePicture(const QString &source, QSize size, Picture *picture)
{
    const QString path = QDir::temp().filePath(
        QStringLiteral("daze-conversion-%1-%2x%3.yuv").arg(source).arg(size.width()).arg(size.height()));
    if (!QFile::exists(path)) {
        QProcess ffmpeg;
        ffmpeg.start(QStringLiteral("ffmpeg"),
                     { QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
                       QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                       QStringLiteral("%1=s=%2x%3").arg(source).arg(size.width()).arg(size.height()),
                       QStringLiteral("-ss"), QStringLiteral("1"), QStringLiteral("-frames:v"),
                       QStringLiteral("1"), QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"),
                       QStringLiteral("-f"), QStringLiteral("rawvideo"), path });
        if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0)
            return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    const int w = size.width(), h = size.height();
    if (bytes.size() != w * h * 3 / 2)
        return false;
    AVFrame *frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = w;
    frame->height = h;
    frame->colorspace = AVCOL_SPC_SMPTE170M;
    frame->color_range = AVCOL_RANGE_MPEG;
    if (av_frame_get_buffer(frame, 0) < 0) {
        av_frame_free(&frame);
        return false;
    }
    const auto *data = reinterpret_cast<const uint8_t *>(bytes.constData());
    for (int row = 0; row < h; ++row)
        std::memcpy(frame->data[0] + row * frame->linesize[0], data + row * w, w);
    for (int plane = 1; plane < 3; ++plane) {
        const uint8_t *chroma = data + w * h + (plane - 1) * (w / 2) * (h / 2);
        for (int row = 0; row < h / 2; ++row)
            std::memcpy(frame->data[plane] + row * frame->linesize[plane], chroma + row * (w / 2), w / 2);
    }
    picture->name = QStringLiteral("%1_%2x%3").arg(source).arg(w).arg(h).toStdString();
    picture->frame = VideoFrame::adopt(frame, 0);
    return true;
}

struct Image
{
    int width = 0, height = 0;
    std::vector<uint8_t> pixels; // RGB32, 4 bytes a pixel, no padding
};

// A conversion candidate: keeps its state (scaler, scratch) between calls, as the display does.
// `keep`: the result is wanted in `out` (for the PSNR), not only made.
using Candidate = std::function<void(const AVFrame &, QSize, Image &, bool keep)>;

Candidate swscale(int flags)
{
    auto scaler = std::make_shared<SwsContext *>(nullptr);
    auto key = std::make_shared<std::pair<QSize, QSize>>();
    return [scaler, key, flags](const AVFrame &picture, QSize size, Image &out, bool) {
        const std::pair<QSize, QSize> wanted { QSize(picture.width, picture.height), size };
        if (!*scaler || *key != wanted) {
            sws_freeContext(*scaler);
            *scaler
                = sws_getContext(picture.width, picture.height, AVPixelFormat(picture.format), size.width(),
                                 size.height(), AV_PIX_FMT_RGB32, flags, nullptr, nullptr, nullptr);
            const int *coefficients = sws_getCoefficients(SWS_CS_ITU601);
            sws_setColorspaceDetails(*scaler, coefficients, 0, coefficients, 1, 0, 1 << 16, 1 << 16);
            *key = wanted;
        }
        out.width = size.width();
        out.height = size.height();
        out.pixels.resize(size_t(size.width()) * size.height() * 4);
        uint8_t *destination[4] = { out.pixels.data(), nullptr, nullptr, nullptr };
        const int stride[4] = { size.width() * 4, 0, 0, 0 };
        sws_scale(*scaler, picture.data, picture.linesize, 0, picture.height, destination, stride);
    };
}

#ifdef DAZE_HAVE_LIBYUV
Candidate libyuvConvertThenScale()
{
    auto scratch = std::make_shared<std::vector<uint8_t>>();
    return [scratch](const AVFrame &picture, QSize size, Image &out, bool) {
        out.width = size.width();
        out.height = size.height();
        out.pixels.resize(size_t(size.width()) * size.height() * 4);
        scratch->resize(size_t(picture.width) * picture.height * 4);
        libyuv::I420ToARGBMatrix(picture.data[0], picture.linesize[0], picture.data[1], picture.linesize[1],
                                 picture.data[2], picture.linesize[2], scratch->data(), picture.width * 4,
                                 &libyuv::kYuvI601Constants, picture.width, picture.height);
        libyuv::ARGBScale(scratch->data(), picture.width * 4, picture.width, picture.height,
                          out.pixels.data(), size.width() * 4, size.width(), size.height(),
                          libyuv::kFilterBilinear);
    };
}

Candidate libyuvScaleThenConvert()
{
    auto scratch = std::make_shared<std::vector<uint8_t>>();
    return [scratch](const AVFrame &picture, QSize size, Image &out, bool) {
        const int width = size.width(), height = size.height();
        const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
        out.width = width;
        out.height = height;
        out.pixels.resize(size_t(width) * height * 4);
        scratch->resize(size_t(width) * height + 2 * size_t(chromaWidth) * chromaHeight);
        uint8_t *y = scratch->data();
        uint8_t *u = y + size_t(width) * height;
        uint8_t *v = u + size_t(chromaWidth) * chromaHeight;
        libyuv::I420Scale(picture.data[0], picture.linesize[0], picture.data[1], picture.linesize[1],
                          picture.data[2], picture.linesize[2], picture.width, picture.height, y, width, u,
                          chromaWidth, v, chromaWidth, width, height, libyuv::kFilterBox);
        libyuv::I420ToARGBMatrix(y, width, u, chromaWidth, v, chromaWidth, out.pixels.data(), width * 4,
                                 &libyuv::kYuvI601Constants, width, height);
    };
}
#endif

Candidate frameConverter()
{
    auto converter = std::make_shared<FrameConverter>();
    return [converter](const AVFrame &picture, QSize size, Image &out, bool keep) {
        // The converter takes a shared frame; wrap the picture without copying.
        static thread_local VideoFrame wrapped;
        if (!wrapped.picture || wrapped.picture.get() != &picture)
            wrapped.picture = std::shared_ptr<const AVFrame>(&picture, [](const AVFrame *) {});
        const QImage image = converter->convert(wrapped, size);
        if (!keep)
            return;
        out.width = image.width();
        out.height = image.height();
        out.pixels.resize(size_t(out.width) * out.height * 4);
        for (int row = 0; row < out.height; ++row)
            std::memcpy(out.pixels.data() + size_t(row) * out.width * 4, image.constScanLine(row),
                        size_t(out.width) * 4);
    };
}

// PSNR over the R, G and B channels; infinite for identical images.
double psnr(const Image &a, const Image &b)
{
    if (a.width != b.width || a.height != b.height)
        return 0;
    double sum = 0;
    size_t count = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i) {
        if (i % 4 == 3)
            continue;
        const double d = double(a.pixels[i]) - double(b.pixels[i]);
        sum += d * d;
        ++count;
    }
    return sum == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / (sum / double(count)));
}

std::vector<Picture> pictures;
std::map<std::string, double> converterPsnr; // FrameConverter's, by case
bool candidateMissing = false;

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    for (const char *source : { "testsrc2", "mandelbrot" }) {
        for (const QSize size : { QSize(640, 360), QSize(1920, 1080) }) {
            Picture picture;
            if (!makePicture(QString::fromLatin1(source), size, &picture)) {
                std::printf("FAILED: %s %dx%d: ffmpeg could not make the picture\n", source, size.width(),
                            size.height());
                return 3;
            }
            pictures.push_back(std::move(picture));
        }
    }

    struct Named
    {
        std::string name;
        std::function<Candidate()> make;
    };
    std::vector<Named> candidates = {
        { "swscale_area", [] { return swscale(SWS_AREA); } },
        { "swscale_bilinear", [] { return swscale(SWS_BILINEAR); } },
        { "swscale_fast_bilinear", [] { return swscale(SWS_FAST_BILINEAR); } },
#ifdef DAZE_HAVE_LIBYUV
        { "libyuv", [] { return libyuvConvertThenScale(); } },
        { "libyuv_scale_then_convert", [] { return libyuvScaleThenConvert(); } },
#endif
        { "FrameConverter", [] { return frameConverter(); } },
    };
#ifndef DAZE_HAVE_LIBYUV
    std::printf("FAILED: libyuv: built without libyuv (package libyuv-dev)\n");
    candidateMissing = true;
#endif

    for (const Picture &picture : pictures) {
        for (const QSize target : { QSize(400, 250), QSize(395, 222), QSize(1600, 1000) }) {
            const std::string caseName = picture.name + "_to_" + std::to_string(target.width()) + "x"
                + std::to_string(target.height());
            // The reference: FFmpeg's scale filter's default conversion.
            auto reference = std::make_shared<Image>();
            swscale(SWS_BICUBIC)(*picture.frame.picture, target, *reference, true);
            for (const Named &candidate : candidates) {
                benchmark::RegisterBenchmark(
                    (candidate.name + "/" + caseName).c_str(),
                    [&picture, target, reference, candidate, caseName](benchmark::State &state) {
                        Candidate convert = candidate.make();
                        Image out;
                        convert(*picture.frame.picture, target, out, true);
                        const double quality = psnr(out, *reference);
                        if (candidate.name == "FrameConverter")
                            converterPsnr[caseName] = quality;
                        for (auto _ : state) {
                            convert(*picture.frame.picture, target, out, false);
                            benchmark::DoNotOptimize(out.pixels.data());
                        }
                        state.counters["PSNR_dB"] = quality;
                    })
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    bool met = true;
    for (const auto &[caseName, quality] : converterPsnr) {
        if (quality < 40) {
            std::printf("FrameConverter below 40 dB: %s %.1f dB\n", caseName.c_str(), quality);
            met = false;
        }
    }
    if (candidateMissing)
        return 3;
    return met ? 0 : 1;
}

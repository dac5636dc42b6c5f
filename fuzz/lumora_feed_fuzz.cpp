// A byte-driven sequence of what a playback connection does to its feed: new connections, PLAYs
// prepared with and without keeping the stream, RTP and RTCP packets, PLAY answers with Range
// values, and position reads turned into the texts of the next request. Under UBSan this finds
// an out-of-range time converted to an integer; the checks below find a position that is not a
// number or a pipeline called for a packet it should not have had.
#include "Base/Clock.h"
#include "Protocols/Lumora/LumoraPlaybackFeed.h"
#include "Streaming/LumoraPlaybackSession.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace daze;

namespace {

struct Input
{
    const std::uint8_t *data;
    std::size_t size;

    bool empty() const { return size == 0; }
    std::uint8_t byte()
    {
        if (!size)
            return 0;
        --size;
        return *data++;
    }
    QByteArray bytes(std::size_t n)
    {
        n = std::min(n, size);
        QByteArray out(reinterpret_cast<const char *>(data), qsizetype(n));
        data += n;
        size -= n;
        return out;
    }
    double number()
    {
        double value = 0;
        const QByteArray raw = bytes(sizeof value);
        std::memcpy(&value, raw.constData(), std::size_t(raw.size()));
        return value;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Input in { data, size };
    LumoraPlaybackFeed feed(Clock::system());
    int pipelineCalls = 0;
    bool hasPipeline = false;
    while (!in.empty()) {
        switch (in.byte() % 6) {
        case 0:
            feed.configure(in.byte());
            hasPipeline = false;
            break;
        case 1: {
            const std::uint8_t flags = in.byte();
            const std::optional<double> showFrom = flags & 1 ? std::optional(in.number()) : std::nullopt;
            feed.expectPlay([&pipelineCalls](const RTPPacket &, bool) { ++pipelineCalls; }, showFrom,
                            flags & 2);
            if (!(flags & 2))
                hasPipeline = false;
            break;
        }
        case 2: {
            const std::uint8_t channel = in.byte();
            const int before = pipelineCalls;
            feed.packet(channel, in.bytes(in.byte()));
            if (pipelineCalls != before && !hasPipeline)
                std::abort(); // a packet reached a pipeline before any PLAY answer switched to one
            break;
        }
        case 3: {
            RTSPResponse response;
            const std::uint8_t flags = in.byte();
            static const int statuses[] = { 200, 200, 401, 404, 457, 500 };
            response.status = statuses[flags % 6];
            const QString value = QString::fromUtf8(in.bytes(in.byte()));
            response.headers.append({ flags & 8 ? QStringLiteral("range") : QStringLiteral("Range"), value });
            if (flags & 16)
                response.headers.append({ QStringLiteral("Lumora-Continued"), QString() });
            feed.responseArrived(response);
            if (response.status == 200 && LumoraPlaybackFeed::clockStart(value))
                hasPipeline = true; // may have switched (or continued on the running one)
            break;
        }
        case 4: {
            if (const std::optional<double> position = feed.position()) {
                if (std::isnan(*position))
                    std::abort();
                (void)LumoraPlaybackSession::clockText(*position);
                (void)LumoraPlaybackSession::playbackPath(QStringLiteral("cam"), QStringLiteral("main"),
                                                          *position);
            }
            (void)feed.didContinue();
            break;
        }
        case 5:
            (void)LumoraPlaybackSession::scaleText(in.number());
            break;
        }
    }
    return 0;
}

// The RTSP receive parser over arbitrary bytes: it must not crash, must stay within its caps,
// and must give the same chunks and the same failure whether the bytes arrive whole or cut into
// reads anywhere. The answers it yields also go through the authentication readers and, as
// DESCRIBE answers, give a session base that can stand in a request line.
#include "Protocols/RTSP/RTSPAuth.h"
#include "Protocols/RTSP/RTSPClient.h"
#include "Protocols/RTSP/RTSPInterleavedDemux.h"

#include <cstdint>
#include <cstdlib>

using namespace daze;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));

    RTSPInterleavedDemux whole;
    const QList<RTSPInterleavedDemux::Chunk> expected = whole.feed(bytes);

    // Piece lengths from the input itself, so every cut pattern is reachable.
    RTSPInterleavedDemux split;
    QList<RTSPInterleavedDemux::Chunk> chunks;
    qsizetype at = 0;
    std::uint32_t state = size > 0 ? data[size - 1] : 0;
    while (at < bytes.size()) {
        state = state * 1103515245u + 12345u;
        const qsizetype piece = std::min<qsizetype>(1 + (state >> 16) % 64, bytes.size() - at);
        chunks.append(split.feed(QByteArrayView(bytes).sliced(at, piece)));
        at += piece;
    }
    if (chunks != expected || split.failure() != whole.failure()
        || split.bufferedBytes() != whole.bufferedBytes())
        std::abort();

    for (const auto &chunk : expected) {
        const auto *response = std::get_if<RTSPResponse>(&chunk);
        if (!response)
            continue;
        if (response->body.size() > RTSPInterleavedDemux::kMaxBodyBytes)
            std::abort();
        (void)response->cSeq();
        const QString request = QStringLiteral("rtsp://h:554/p?channel=1");
        const QString base = RTSPClient::sessionBase(request, *response);
        if (base != request) {
            if (!base.startsWith(u"rtsp://", Qt::CaseInsensitive)
                && !base.startsWith(u"rtsps://", Qt::CaseInsensitive))
                std::abort();
            for (QChar c : base) {
                if (c.isSpace() || c.category() == QChar::Other_Control)
                    std::abort(); // would end the request line early
            }
        }
        if (!RTSPClient::trackURI(base, QStringLiteral("trackID=1")).startsWith(base))
            std::abort();
        const QStringList offered = response->headerValues(u"WWW-Authenticate");
        for (bool secure : { false, true }) {
            if (const auto challenge = RTSPAuth::chooseChallenge(offered, secure)) {
                if (!secure && challenge->scheme == RTSPAuth::Challenge::Scheme::basic
                    && RTSPAuth::offersDigest(offered))
                    std::abort(); // never Basic in the clear when Digest was offered
                (void)RTSPAuth::authorizationHeader(*challenge, QStringLiteral("user"),
                                                    QStringLiteral("pass"), QStringLiteral("DESCRIBE"),
                                                    QStringLiteral("rtsp://h/p"));
            }
        }
    }
    return 0;
}

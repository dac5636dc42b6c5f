// Arbitrary bytes as a streamed answer: cut into lines whole and in chunks (sizes taken from
// the input's first byte), the splitter gives the same lines and the same verdict.
#include "Protocols/Lumora/LumoraLineSplitter.h"

#include <cstdint>
#include <cstdlib>

using namespace daze;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const qsizetype chunk = qsizetype(data[0] % 17) + 1;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));

    LumoraLineSplitter whole;
    QStringList wholeLines;
    const bool wholeOK = whole.feed(bytes, wholeLines);

    LumoraLineSplitter pieces;
    QStringList pieceLines;
    bool piecesOK = true;
    for (qsizetype at = 0; at < bytes.size() && piecesOK; at += chunk)
        piecesOK = pieces.feed(bytes.mid(at, chunk), pieceLines);

    if (wholeOK != piecesOK || (wholeOK && (wholeLines != pieceLines || whole.pending() != pieces.pending())))
        std::abort();
    for (const QString &line : wholeLines) {
        if (line.contains(u'\n'))
            std::abort();
    }
    return 0;
}

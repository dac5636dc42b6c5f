#pragma once

#include <QByteArray>

#include <optional>

namespace daze {

// RTP payload format for JPEG (RFC 2435). The packets carry only the entropy-coded scan and
// a small header; this rebuilds a complete baseline JPEG file (quantisation tables, frame and
// scan headers, the typical Huffman tables of ITU-T T.81 Annex K) for each picture.
// Types 0 and 1 (4:2:2 and 4:2:0) are taken, with restart markers as types 64 and 65.
class MJPEGDepacketizer
{
public:
    // One RTP payload and its marker bit; the JPEG file when this packet completes a
    // picture. A lost or reordered fragment abandons the picture being collected.
    std::optional<QByteArray> feed(const QByteArray &payload, bool marker);

    // 128 bytes: the luminance then the chrominance table (zigzag order) for a quality
    // factor, scaled from the Annex K examples as RFC 2435 appendix A prescribes.
    static QByteArray tables(int q);
    static QByteArray buildJPEG(const QByteArray &scan, int type, int width, int height, int restartInterval,
                                const QByteArray &tables);

    // A picture whose scan grows past this is dropped (every reassembled frame is capped
    // at 16 MiB).
    static constexpr qsizetype kMaxFrameBytes = 16 * 1024 * 1024;

private:
    QByteArray m_frame;
    qsizetype m_expectedOffset = 0;
    bool m_inFrame = false;
    int m_type = 0;
    int m_q = 0;
    int m_width = 0;
    int m_height = 0;
    int m_restartInterval = 0;
    QByteArray m_cachedTables; // the last in-band tables (Q 128 to 255)
};

} // namespace daze

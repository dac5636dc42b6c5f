/*
 * Rebuilds JPEG files from RFC 2435 packets. feed keeps one picture's state across packets. The
 * offset-0 fragment fixes type, Q, size and restart interval, and each following fragment appends
 * its scan bytes while offsets stay contiguous. The marker packet hands the collected scan to
 * buildJPEG. Its tables come either from Q through tables() or from the last in-band set, which is
 * kept across pictures.
 */
#include "Protocols/RTP/MJPEGDepacketizer.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace daze {

namespace {

// ITU-T T.81 Tables K.1 and K.2 in zigzag order, as RFC 2435 appendix A lists them.
constexpr std::array<int, 64> kLumaQuantizer
    = { 16, 11,  12, 14, 12, 10, 16,  14,  13,  14, 18, 17,  16,  19,  24,  40,  26, 24,  22,  22, 24, 49,
        35, 37,  29, 40, 58, 51, 61,  60,  57,  51, 56, 55,  64,  72,  92,  78,  64, 68,  87,  69, 55, 56,
        80, 109, 81, 87, 95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99 };
constexpr std::array<int, 64> kChromaQuantizer
    = { 17, 18, 18, 24, 21, 24, 47, 26, 26, 47, 99, 66, 56, 66, 99, 99, 99, 99, 99, 99, 99, 99,
        99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
        99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99 };

// T.81 Tables K.3 to K.6: code-length counts and values of the typical Huffman tables.
constexpr std::array<unsigned char, 16> kDCLumaBits = { 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0 };
constexpr std::array<unsigned char, 16> kDCChromaBits = { 0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0 };
constexpr std::array<unsigned char, 12> kDCValues = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 };
constexpr std::array<unsigned char, 16> kACLumaBits = { 0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d };
constexpr std::array<unsigned char, 162> kACLumaValues
    = { 0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22,
        0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33,
        0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34,
        0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55,
        0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76,
        0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96,
        0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5,
        0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4,
        0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1,
        0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa };
constexpr std::array<unsigned char, 16> kACChromaBits = { 0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77 };
constexpr std::array<unsigned char, 162> kACChromaValues
    = { 0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13,
        0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62,
        0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29,
        0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54,
        0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75,
        0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94,
        0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3,
        0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2,
        0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea,
        0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa };

// The main header, the restart marker header and the quantisation table header stand in front of
// the scan, in that order.
constexpr qsizetype kMainHeaderBytes = 8;
constexpr qsizetype kRestartHeaderBytes = 4;
constexpr qsizetype kQuantizationHeaderBytes = 4;

unsigned be16(const unsigned char *p)
{
    return unsigned(p[0]) << 8 | p[1];
}

template<std::size_t N>
void appendBytes(QByteArray &out, const std::array<unsigned char, N> &bytes)
{
    out.append(reinterpret_cast<const char *>(bytes.data()), qsizetype(N));
}

// A JPEG segment length counts its own two length bytes but not the marker, hence bodySize + 2;
// for example, a 65-byte DQT body is written as FF DB 00 43.
void appendSegmentHead(QByteArray &out, unsigned char marker, qsizetype bodySize)
{
    const qsizetype length = bodySize + 2;
    out.append(char(0xFF));
    out.append(char(marker));
    out.append(char(length >> 8));
    out.append(char(length));
}

// A DHT body is the class/id byte, the 16 code-length counts and the values, for example 1 + 16 +
// 12 = 29 bytes for a DC table.
template<std::size_t B, std::size_t V>
void appendHuffmanTable(QByteArray &out, unsigned char classAndId, const std::array<unsigned char, B> &bits,
                        const std::array<unsigned char, V> &values)
{
    appendSegmentHead(out, 0xC4, 1 + qsizetype(B + V));
    out.append(char(classAndId));
    appendBytes(out, bits);
    appendBytes(out, values);
}

} // namespace

QByteArray MJPEGDepacketizer::tables(int q)
{
    // RFC 2435 appendix A (the IJG scaling).
    int factor;
    // Q of 1 or less takes factor 5000. From 50 to 99 the factor falls linearly to 2 at 99, and
    // below 50 it is 5000 / q. Q 50 gives 100, which leaves the Annex K tables unchanged.
    if (q <= 1)
        factor = 5000;
    else if (q >= 100)
        factor = 2;
    else if (q >= 50)
        factor = 200 - 2 * q;
    else
        factor = 5000 / q;

    QByteArray out(128, Qt::Uninitialized);
    for (int i = 0; i < 64; ++i) {
        // Rounded to nearest and kept within 1..255 for 8-bit tables. For example, q 75 gives
        // factor 50, so the first luma entry is (16 * 50 + 50) / 100 = 8, while q 1 pushes 99 to
        // 4950 and the clamp brings it to 255.
        out[i] = char(std::clamp((kLumaQuantizer[i] * factor + 50) / 100, 1, 255));
        out[64 + i] = char(std::clamp((kChromaQuantizer[i] * factor + 50) / 100, 1, 255));
    }
    return out;
}

QByteArray MJPEGDepacketizer::buildJPEG(const QByteArray &scan, int type, int width, int height,
                                        int restartInterval, const QByteArray &tables)
{
    QByteArray out;
    out.reserve(scan.size() + 700);
    out.append(char(0xFF));
    out.append(char(0xD8)); // SOI

    // DQT: table 0 luminance, table 1 chrominance (the luminance bytes again when only one
    // table came in-band).
    appendSegmentHead(out, 0xDB, 65);
    out.append(char(0));
    out.append(tables.constData(), 64);
    appendSegmentHead(out, 0xDB, 65);
    out.append(char(1));
    // tables must hold at least 64 bytes; feed checks this before calling.
    out.append(tables.constData() + (tables.size() >= 128 ? 64 : 0), 64);

    // SOF0: baseline, 8-bit, three components; type 0 is 4:2:2 (luma 2x1), type 1 4:2:0 (2x2).
    appendSegmentHead(out, 0xC0, 15);
    out.append(char(8));
    out.append(char(height >> 8));
    out.append(char(height));
    out.append(char(width >> 8));
    out.append(char(width));
    out.append(char(3));
    // Only type % 64 matters here: luma is 2x1 for type 0 and 2x2 otherwise, and both chroma
    // components are 1x1.
    const char lumaSampling = (type % 64) == 0 ? char(0x21) : char(0x22);
    // Each component is an id, a sampling byte (horizontal factor in the high nibble) and a
    // quantisation table number; luma uses table 0 and both chroma components table 1.
    const char components[9] = { 1, lumaSampling, 0, 2, 0x11, 1, 3, 0x11, 1 };
    out.append(components, 9);

    // Class in the high nibble (0 DC, 1 AC), table id in the low nibble: tables 0 serve luma and
    // tables 1 chroma, matching the selectors written in SOS.
    appendHuffmanTable(out, 0x00, kDCLumaBits, kDCValues);
    appendHuffmanTable(out, 0x10, kACLumaBits, kACLumaValues);
    appendHuffmanTable(out, 0x01, kDCChromaBits, kDCValues);
    appendHuffmanTable(out, 0x11, kACChromaBits, kACChromaValues);

    if (restartInterval > 0) {
        appendSegmentHead(out, 0xDD, 2);
        out.append(char(restartInterval >> 8));
        out.append(char(restartInterval));
    }

    // SOS: three components (luma tables 0, chroma tables 1), spectral selection 0 to 63.
    appendSegmentHead(out, 0xDA, 10);
    // Component count 3, then each id with its DC/AC selectors (0x00 for luma, 0x11 for chroma),
    // then Ss 0, Se 63 and Ah/Al 0.
    const char scanHeader[10] = { 3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 0x3F, 0 };
    out.append(scanHeader, 10);

    out.append(scan);
    // EOI is added only when the scan does not already end with one, so it is never doubled.
    if (!scan.endsWith(QByteArrayView("\xFF\xD9", 2))) {
        out.append(char(0xFF));
        out.append(char(0xD9)); // EOI
    }
    return out;
}

std::optional<QByteArray> MJPEGDepacketizer::feed(const QByteArray &payload, bool marker)
{
    // RFC 2435 3.1: type-specific (1), fragment offset (3), type (1), Q (1), width/8, height/8.
    if (payload.size() < kMainHeaderBytes)
        return std::nullopt;
    const auto *p = reinterpret_cast<const unsigned char *>(payload.constData());
    const qsizetype size = payload.size();
    // The 24-bit byte offset of this fragment within the picture's scan data.
    const qsizetype offset = qsizetype(p[1]) << 16 | qsizetype(p[2]) << 8 | p[3];
    const bool first = offset == 0;

    // Offset 0 starts a new picture, and whatever was gathered before is discarded even if its end
    // never came.
    if (first) {
        m_type = p[4];
        m_q = p[5];
        // Width and height arrive in units of 8 pixels, so each is at most 2040; a zero abandons
        // the picture.
        m_width = p[6] * 8;
        m_height = p[7] * 8;
        m_restartInterval = 0;
        m_frame.clear();
        m_expectedOffset = 0;
        if (m_width == 0 || m_height == 0) {
            m_inFrame = false;
            return std::nullopt;
        }
        // Only types 0 and 1 (and their restart-marker forms 64 and 65) are understood.
        m_inFrame = (m_type & 0x3E) == 0;
        if (!m_inFrame)
            return std::nullopt;
    } else if (!m_inFrame) {
        return std::nullopt;
    }

    qsizetype scanStart = kMainHeaderBytes;
    // The restart header is skipped in every packet, but its interval is read only from the first.
    if (m_type >= 64) {
        // RFC 2435 3.1.7: restart marker header; only the interval matters to the decoder.
        if (size < kMainHeaderBytes + kRestartHeaderBytes) {
            m_inFrame = false;
            return std::nullopt;
        }
        if (first)
            m_restartInterval = int(be16(p + kMainHeaderBytes));
        scanStart += kRestartHeaderBytes;
    }
    // Only the offset-0 packet is searched for this header. Its 16-bit length sits at bytes 2 and
    // 3, and the bytes before it are not read.
    if (first && m_q >= 128) {
        // RFC 2435 3.1.8: in-band quantisation tables; length 0 means "as before".
        if (size < scanStart + kQuantizationHeaderBytes) {
            m_inFrame = false;
            return std::nullopt;
        }
        const qsizetype length = be16(p + scanStart + 2);
        scanStart += kQuantizationHeaderBytes;
        if (size < scanStart + length) {
            m_inFrame = false;
            return std::nullopt;
        }
        // A zero length keeps the tables of an earlier picture. When none were ever received, no
        // file is built at the marker.
        if (length > 0)
            m_cachedTables = payload.mid(scanStart, length);
        scanStart += length;
    }

    // Offsets count scan bytes only, so the expected offset advances by scanSize each time. The
    // first packet passes with 0 == 0, and a partial frame left here is cleared by the next first
    // packet.
    if (offset != m_expectedOffset) {
        // A fragment was lost or came out of order: the picture cannot be rebuilt.
        m_inFrame = false;
        return std::nullopt;
    }
    const qsizetype scanSize = size - scanStart;
    if (m_frame.size() + scanSize > kMaxFrameBytes) {
        m_inFrame = false;
        m_frame.clear();
        return std::nullopt;
    }
    m_frame.append(payload.constData() + scanStart, scanSize);
    m_expectedOffset = offset + scanSize;

    if (!marker)
        return std::nullopt;
    // After the marker, a new picture must begin at offset 0 again; any later fragment of this one
    // is refused.
    m_inFrame = false;
    // Q below 128 derives the tables; Q 128 and up uses the in-band set, which must hold at least
    // one 64-byte table.
    const QByteArray tablesOfPicture = m_q >= 128 ? m_cachedTables : tables(m_q);
    if (tablesOfPicture.size() < 64)
        return std::nullopt;
    return buildJPEG(m_frame, m_type, m_width, m_height, m_restartInterval, tablesOfPicture);
}

} // namespace daze

/*
 * Tests that the RTSP interleaved demux turns one byte stream of '$' frames and RTSP answers into
 * chunks, and that the result is the same however the reads are cut. It also checks that partial
 * frames and answers carry over between feed calls, and that bytes which cannot be framed fail the
 * demux for good. The helpers build frames, feed a stream in slices through one demux, and print
 * chunk lists for failure messages. Each test builds its own Demux, so the tests share no state.
 */
#include "Protocols/RTSP/RTSPInterleavedDemux.h"
#include "support/TestSupport.h"

#include <random>

using namespace daze;
using Demux = RTSPInterleavedDemux;

namespace {

// Builds a frame as the demux reads it: '$', the channel byte, the payload length as a big-endian
// 16-bit value, then the payload. A 70000-byte payload would wrap the length field to 4464, so
// callers keep payloads under 65536 bytes.
QByteArray frame(std::uint8_t channel, const QByteArray &payload)
{
    QByteArray bytes;
    bytes.append('$');
    bytes.append(char(channel));
    bytes.append(char(payload.size() >> 8));
    bytes.append(char(payload.size() & 0xff));
    return bytes + payload;
}

// Wraps the channel and payload in the Interleaved alternative of Chunk, so it compares equal to
// what feed returns.
Demux::Chunk interleaved(std::uint8_t channel, const QByteArray &payload)
{
    return Demux::Interleaved { channel, payload };
}

// Feeds bytes to one demux in slices ending at each offset in cuts, then feeds the tail. Cuts must
// be ascending and inside the stream: with cuts {2, 5} on 8 bytes, the slices are [0,2), [2,5) and
// [5,8). Only because the same demux gets every slice can a frame or answer split across slices be
// joined.
QList<Demux::Chunk> feedInPieces(const QByteArray &bytes, const QList<qsizetype> &cuts)
{
    Demux demux;
    QList<Demux::Chunk> chunks;
    qsizetype from = 0;
    for (qsizetype cut : cuts) {
        chunks.append(demux.feed(QByteArrayView(bytes).sliced(from, cut - from)));
        from = cut;
    }
    chunks.append(demux.feed(QByteArrayView(bytes).sliced(from)));
    return chunks;
}

// Prints each chunk as frame(channel,size) or answer(status), for assertion messages. Any chunk
// that is not Interleaved is read as an RTSPResponse.
std::string describe(const QList<Demux::Chunk> &chunks)
{
    std::string out;
    for (const auto &chunk : chunks) {
        if (const auto *f = std::get_if<Demux::Interleaved>(&chunk))
            out += "frame(" + std::to_string(f->channel) + "," + std::to_string(f->payload.size()) + ") ";
        else
            out += "answer(" + std::to_string(std::get<RTSPResponse>(chunk).status) + ") ";
    }
    return out;
}

} // namespace

// One stream with every kind of message a camera sends, read whole, byte by byte and in random
// pieces: the chunks must not depend on where the reads were cut.
TEST(RTSPInterleavedDemux, ChunksDoNotDependOnHowReadsAreCut)
{
    // The body holds a '$' followed by bytes shaped like a frame header. Content-Length covers
    // them, so they must stay body text.
    const QByteArray sdpWithDollar = "v=0\r\ns=price $5\r\n$\x01\x00\x02xy";
    QByteArray stream;
    stream += frame(0, "abc");
    // Lower-case header names; a "$" inside the body is text, not a frame.
    stream += "RTSP/1.0 200 OK\r\ncseq: 2\r\ncontent-length: " + QByteArray::number(sdpWithDollar.size())
        + "\r\n\r\n" + sdpWithDollar;
    // This line end is expected to give no chunk: only seven chunks come out of the stream.
    stream += "\r\n"; // stray line end after a body
    stream += frame(1, {});
    stream += "OPTIONS * RTSP/1.0\r\nCSeq: 9\r\n\r\n"; // a server's own request: skipped
    stream += "RTSP/1.0 404 Not Found\nCSeq: 3\n\n"; // bare LF line ends
    stream += "RTSP/1.0 200 OK\r\nCSeq: 4\r\nContent-Length: -20\r\n\r\n"; // clamped to no body
    stream += "RTSP/1.0 200 OK\r\nCSeq: 5\r\nContent-Length: 12abc\r\n\r\n"; // not a number: no body
    // 70000 % 65536 is 4464, which fits the 16-bit length field. Channel 200 checks that a channel
    // byte above 127 comes back as 200 after the char cast.
    stream += frame(200, QByteArray(70000 % 65536, 'v'));

    Demux whole;
    // One feed of the whole stream gives the reference list that every split must match.
    const QList<Demux::Chunk> expected = whole.feed(stream);
    ASSERT_FALSE(whole.failure()) << whole.failure()->toStdString();
    EXPECT_EQ(whole.bufferedBytes(), 0);
    // The seven chunks are three frames and four answers. The server's OPTIONS request and the
    // stray line end give none.
    ASSERT_EQ(expected.size(), 7) << describe(expected);
    EXPECT_EQ(expected[0], interleaved(0, "abc"));
    const auto &describeAnswer = std::get<RTSPResponse>(expected[1]);
    EXPECT_EQ(describeAnswer.status, 200);
    EXPECT_EQ(describeAnswer.statusText, QStringLiteral("OK"));
    EXPECT_EQ(describeAnswer.cSeq(), 2);
    // The lookup uses "Content-Length" while the wire sent "content-length", so header names
    // compare without case.
    EXPECT_EQ(describeAnswer.header(u"Content-Length"), QString::number(sdpWithDollar.size()));
    EXPECT_EQ(describeAnswer.body, QString::fromUtf8(sdpWithDollar));
    EXPECT_EQ(expected[2], interleaved(1, {}));
    EXPECT_EQ(std::get<RTSPResponse>(expected[3]).status, 404);
    EXPECT_EQ(std::get<RTSPResponse>(expected[3]).statusText, QStringLiteral("Not Found"));
    // This is the CSeq 4 answer: its negative length is clamped, so the body is empty.
    EXPECT_EQ(std::get<RTSPResponse>(expected[4]).body, QString());
    // The CSeq 5 answer has a non-numeric length and no body, and the frame that follows it is
    // still read as a frame.
    EXPECT_EQ(std::get<RTSPResponse>(expected[5]).cSeq(), 5);
    EXPECT_EQ(expected[6], interleaved(200, QByteArray(70000 % 65536, 'v')));

    // Cuts at 1 through size−1 split the stream into single bytes.
    QList<qsizetype> everyByte;
    for (qsizetype i = 1; i < stream.size(); ++i)
        everyByte.append(i);
    EXPECT_EQ(feedInPieces(stream, everyByte), expected);

    // The fixed seed 7 makes every run use the same cuts. Each piece is 1 to 40 bytes, and no cut
    // reaches the end, so feedInPieces feeds the remainder itself.
    std::mt19937 random(7);
    for (int round = 0; round < 50; ++round) {
        QList<qsizetype> cuts;
        for (qsizetype at = 0;;) {
            at += 1 + random() % 40;
            if (at >= stream.size())
                break;
            cuts.append(at);
        }
        ASSERT_EQ(feedInPieces(stream, cuts), expected) << "round " << round;
    }
}

TEST(RTSPInterleavedDemux, KeepsIncompleteFramesAndAnswersForTheNextRead)
{
    Demux demux;
    // A two-byte frame start gives nothing. The length and payload in the next feed complete it.
    EXPECT_TRUE(demux.feed(QByteArray("$\x01", 2)).isEmpty());
    EXPECT_EQ(demux.feed(QByteArray("\x00\x02hi", 4)), QList<Demux::Chunk> { interleaved(1, "hi") });

    // The head is complete but only 2 of the 4 body bytes have come, so the answer waits for "cd".
    EXPECT_TRUE(demux.feed("RTSP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nab").isEmpty());
    const auto chunks = demux.feed("cd");
    ASSERT_EQ(chunks.size(), 1);
    EXPECT_EQ(std::get<RTSPResponse>(chunks[0]).body, QStringLiteral("abcd"));

    // A head that ends exactly at the 64 KiB cap is still read.
    const QByteArray start = "RTSP/1.0 200 OK\r\nX-Pad: ";
    const QByteArray end = "\r\n\r\n";
    // The padding is sized so that start, padding and end add up to exactly kMaxHeadBytes.
    const QByteArray head = start + QByteArray(Demux::kMaxHeadBytes - start.size() - end.size(), 'p') + end;
    ASSERT_EQ(head.size(), Demux::kMaxHeadBytes);
    EXPECT_EQ(demux.feed(head).size(), 1);
    // A body of exactly 16 MiB is allowed: the demux waits for it.
    EXPECT_TRUE(demux.feed("RTSP/1.0 200 OK\r\nContent-Length: 16777216\r\n\r\n").isEmpty());
    EXPECT_FALSE(demux.failure());
}

// chunksBefore is how many chunks come out, summed over all feeds, before the stream fails.
struct FailureCase
{
    const char *name;
    QByteArray bytes;
    int chunksBefore;
};

class RTSPInterleavedDemuxFailure : public testing::TestWithParam<FailureCase>
{
};

// Bytes that cannot be framed fail the stream for good, whole or in pieces: they must not sit in
// the buffer and block every later frame.
TEST_P(RTSPInterleavedDemuxFailure, FailsTheStreamForGood)
{
    const FailureCase &c = GetParam();
    // Each case is fed whole, in 1000-byte pieces, and byte by byte, with a fresh demux for each.
    for (qsizetype piece : { c.bytes.size(), qsizetype(1000), qsizetype(1) }) {
        Demux demux;
        int chunks = 0;
        for (qsizetype at = 0; at < c.bytes.size(); at += piece)
            chunks += int(
                demux.feed(QByteArrayView(c.bytes).sliced(at, std::min(piece, c.bytes.size() - at))).size());
        EXPECT_EQ(chunks, c.chunksBefore) << "pieces of " << piece;
        ASSERT_TRUE(demux.failure()) << "pieces of " << piece;
        // Once failed, the demux ignores even a well-formed frame and buffers nothing.
        EXPECT_TRUE(demux.feed(frame(0, "later")).isEmpty());
        EXPECT_EQ(demux.bufferedBytes(), 0);
    }
}

// UnreadableStatusLine expects one chunk, the frame before the bad line; the frame after it is
// lost. The last lambda names each instance after its name field.
INSTANTIATE_TEST_SUITE_P(
    Cases, RTSPInterleavedDemuxFailure,
    testing::Values(
        FailureCase { "UnreadableStatusLine", frame(0, "x") + "HELLO\r\n\r\n" + frame(0, "y"), 1 },
        FailureCase { "StatusNotANumber", "RTSP/1.0 OK fine\r\n\r\n", 0 },
        FailureCase { "BinaryWhereAnAnswerBegins", QByteArray("\x80\x60\x00\x01", 4), 0 },
        FailureCase { "HeadOver64KiBWithoutEnd", "RTSP/1.0 200 OK\r\nX: " + QByteArray(70000, 'a'), 0 },
        FailureCase { "HeadOver64KiB", "RTSP/1.0 200 OK\r\nX: " + QByteArray(65536, 'a') + "\r\n\r\n", 0 },
        FailureCase { "BodyOver16MiB", "RTSP/1.0 200 OK\r\nContent-Length: 16777217\r\n\r\n", 0 },
        FailureCase { "BodyLengthPastAnyInteger",
                      "RTSP/1.0 200 OK\r\ncontent-length: 99999999999999999999999\r\n\r\n", 0 }),
    [](const testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

/*
 * Runs the Python Baichuan peer as a child process and reads its standard output into lines on
 * demand, so each query sees whatever the peer has printed by then. Alongside it are helpers for
 * tests: `background` starts a QCoro task without awaiting it and records its result or exception
 * in a shared `Outcome`, and `errorKind` and `errorText` read that exception back. `readStream`
 * pulls frames from a replay, takes each frame's media bytes through the replay's crypto, and
 * hands the growing byte buffer to `cutPackets`. `cutPackets` splits off only complete BcMedia
 * packets and tallies them into a `StreamRead`. A peer's port is known only after `start` has seen
 * its READY line.
 */
#pragma once

#include "Base/Cancellation.h"
#include "Protocols/Reolink/BaichuanConnection.h"
#include "Protocols/Reolink/BcMediaPacket.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QProcess>

namespace daze::test {

// tests/peers/reolink_baichuan_peer.py as a child process whose log lines are collected while
// the event loop runs (the peer's lines follow what the client does).
class BaichuanPeer
{
public:
    // The process starts at once, and `args` follow the script path. Nothing is read until a query
    // calls `collect`.
    explicit BaichuanPeer(QStringList args)
    {
        m_process.setProgram(systemPython());
        m_process.setArguments(QStringList { peerScript(QStringLiteral("reolink_baichuan_peer.py")) } + args);
        m_process.start();
    }
    // The peer is asked to stop first and is killed only if it has not exited within 3 seconds.
    ~BaichuanPeer()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }

    // Waits for READY; the port, or 0. A peer that makes its pictures first (--warm) takes longer.
    quint16 start(std::chrono::milliseconds timeout = 20s)
    {
        // A result of 0 covers both a READY line that never came and a `port` field that does not
        // parse as a number.
        if (!waitForLine(QStringLiteral("READY"), timeout))
            return 0;
        return quint16(PeerProcess::field(line(QStringLiteral("READY")), QStringLiteral("port")).toUInt());
    }

    bool waitForLine(const QString &prefix, std::chrono::milliseconds timeout = 10s)
    {
        // `waitUntil` re-evaluates the lambda, and each call to `line` collects fresh output, so
        // new lines become visible while waiting.
        return waitUntil([&] { return !line(prefix).isEmpty(); }, timeout);
    }
    // The first line starting with prefix, or empty.
    QString line(const QString &prefix)
    {
        collect();
        for (const QString &l : m_lines)
            if (l.startsWith(prefix))
                return l;
        return {};
    }
    // The default empty prefix matches every line, since every string starts with an empty string.
    QStringList lines(const QString &prefix = {})
    {
        collect();
        QStringList out;
        for (const QString &l : m_lines)
            if (l.startsWith(prefix))
                out << l;
        return out;
    }
    QStringList errors() { return lines(QStringLiteral("ERROR")); }
    // Standard error is drained by this read, so a second call does not repeat what the first one
    // returned.
    QString all()
    {
        return lines().join(u'\n') + QStringLiteral("\n")
            + QString::fromUtf8(m_process.readAllStandardError());
    }

private:
    void collect()
    {
        // A trailing partial line stays in `m_pending` until its newline arrives. Each finished
        // line is trimmed, which also drops a carriage return.
        m_pending += m_process.readAllStandardOutput();
        qsizetype newline;
        while ((newline = m_pending.indexOf('\n')) >= 0) {
            m_lines << QString::fromUtf8(m_pending.left(newline)).trimmed();
            m_pending.remove(0, newline + 1);
        }
    }

    QProcess m_process;
    QByteArray m_pending;
    QStringList m_lines;
};

// The outcome of a task started in the background.
template<typename T>
struct Outcome
{
    // `done` is set only after the task finished, and by then exactly one of `value` or `error` is
    // set.
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
};

// The coroutine is started but not awaited by `background`, so it progresses as the event loop
// runs, and a caller can poll `done`.
template<typename T>
QCoro::Task<> captureInto(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> out)
{
    try {
        out->value.emplace(co_await std::move(task));
    } catch (...) {
        out->error = std::current_exception();
    }
    out->done = true;
}

// A task with no result records `true` as its value on success.
inline QCoro::Task<> captureVoid(QCoro::Task<> task, std::shared_ptr<Outcome<bool>> out)
{
    try {
        co_await std::move(task);
        out->value = true;
    } catch (...) {
        out->error = std::current_exception();
    }
    out->done = true;
}

template<typename T>
std::shared_ptr<Outcome<T>> background(QCoro::Task<T> task)
{
    auto out = std::make_shared<Outcome<T>>();
    captureInto(std::move(task), out);
    return out;
}

inline std::shared_ptr<Outcome<bool>> background(QCoro::Task<> task)
{
    auto out = std::make_shared<Outcome<bool>>();
    captureVoid(std::move(task), out);
    return out;
}

// The kind of a BaichuanError, or nothing for any other failure or for none.
inline std::optional<BaichuanError::Kind> errorKind(const std::exception_ptr &error)
{
    // A null pointer means no failure, and it yields `nullopt` just as a non-Baichuan exception
    // does.
    if (!error)
        return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const BaichuanError &e) {
        return e.kind();
    } catch (...) {
        return std::nullopt;
    }
}

// Expects a non-null error derived from `std::exception`; any other exception escapes this call.
inline QString errorText(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
}

// What a stream delivered: frames, their statuses and the BcMedia packets their media bytes
// make, joined across frames.
struct StreamRead
{
    int frames = 0;
    // One entry per frame received, in arrival order.
    std::vector<std::uint16_t> statuses;
    // Counts frames for which `mediaBytes` yielded nothing; those frames add no bytes to the
    // buffer.
    int framesWithoutMedia = 0;
    int infoPackets = 0;
    std::vector<BcMediaPacket::Video> videos;
    QByteArray joinedPayloads;
    // True only when `next` returned no frame before enough video packets came.
    bool ended = false;
};

// The first 8 bytes are needed to tell the kind. An info packet is a fixed 24 bytes. A video
// packet is a 24-byte header plus the sizes stored at offsets 12 and 8; for example, 8 and 4 there
// give 36 bytes. An incomplete packet is left in the buffer for the next call. A packet the parser
// rejects is still removed, so the loop moves past it.
inline void cutPackets(QByteArray &buffer, StreamRead &read)
{
    for (;;) {
        if (buffer.size() < 8)
            return;
        qsizetype length = 0;
        if (buffer.startsWith("1001")) {
            length = 24; // the peer's information packet
        } else if (buffer.startsWith("00dc") || buffer.startsWith("01dc")) {
            if (buffer.size() < 24)
                return;
            length
                = 24 + qsizetype(BcMediaParser::u32(buffer, 12)) + qsizetype(BcMediaParser::u32(buffer, 8));
        } else {
            // Without a known kind no length can be found, so the whole buffer is dropped and the
            // test is marked failed.
            ADD_FAILURE() << "unexpected packet kind " << buffer.left(4).toHex().toStdString();
            buffer.clear();
            return;
        }
        if (buffer.size() < length)
            return;
        const auto packet = BcMediaParser::parse(buffer.left(length));
        buffer.remove(0, length);
        if (!packet)
            continue;
        if (std::holds_alternative<BcMediaPacket::Info>(packet->value))
            ++read.infoPackets;
        else if (const auto *video = std::get_if<BcMediaPacket::Video>(&packet->value)) {
            read.videos.push_back(*video);
            read.joinedPayloads += video->payload;
        }
    }
}

// Reads frames until `videoPackets` video packets came or the stream ends.
inline QCoro::Task<StreamRead> readStream(BaichuanReplay replay, int videoPackets,
                                          std::shared_ptr<Cancellation> cancellation = {})
{
    StreamRead read;
    QByteArray buffer;
    // The loop counts video packets, not frames. One frame may complete several packets or none,
    // and bytes left in the buffer when the loop ends are discarded.
    while (int(read.videos.size()) < videoPackets) {
        const std::optional<BaichuanFrame> frame = co_await replay.frames->next(cancellation);
        if (!frame) {
            read.ended = true;
            break;
        }
        ++read.frames;
        read.statuses.push_back(frame->status);
        const std::optional<QByteArray> media = replay.crypto.mediaBytes(*frame);
        if (!media) {
            ++read.framesWithoutMedia;
            continue;
        }
        buffer += *media;
        cutPackets(buffer, read);
    }
    co_return read;
}

// Returns empty both when the file cannot be opened and when it is empty.
inline QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace daze::test

// A 200 MiB Baichuan download that nobody reads, against the test peer
// (tests/peers/reolink_baichuan_peer.py): resident memory is sampled before the download
// starts, when the peer reports that its sends block, and for three seconds after. With real
// back-pressure the growth is the 8 MiB frame queue plus the bounded socket buffer; without it
// the whole download would land in memory.
#include "Base/Clock.h"
#include "Base/MemoryLog.h"
#include "Protocols/Reolink/BaichuanConnection.h"
#include "TestServer.h"
#include "Verdict.h"

#include <QCoreApplication>
#include <QProcess>

#include <cstdio>

using namespace daze;

namespace {

// Reports through pointers rather than a return value because main polls with waitUntil instead of
// awaiting; `done` is set after a failure too, so that wait ends early instead of running out its
// 20 s.
QCoro::Task<> login(BaichuanConnection *connection, bool *done, QString *failure)
{
    try {
        co_await connection->connectAndLogin(QStringLiteral("secret"));
    } catch (const std::exception &error) {
        *failure = QString::fromUtf8(error.what());
    }
    *done = true;
}

// A reading that could not be taken prints as -1.
double mib(std::optional<qint64> bytes)
{
    return bytes ? double(*bytes) / (1024.0 * 1024.0) : -1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QProcess peer;
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    peer.start(QStringLiteral("/usr/bin/python3"),
               { QStringLiteral(DAZE_SOURCE_DIR "/tests/peers/reolink_baichuan_peer.py"),
                 QStringLiteral("--clip"), QStringLiteral(DAZE_SOURCE_DIR "/tests/data/video/hevc.es"),
                 QStringLiteral("--codec"), QStringLiteral("hevc"), QStringLiteral("--frame-sizes"),
                 QStringLiteral("65536"), QStringLiteral("--download-bytes"),
                 QString::number(200 * 1024 * 1024) });
    QByteArray output;
    // Output accumulates across calls and is split again each time, so a line read in an earlier
    // poll still matches later; the first line with the prefix wins.
    auto lineWith = [&](const char *prefix) -> QByteArray {
        output += peer.readAllStandardOutput();
        for (const QByteArray &line : output.split('\n'))
            if (line.startsWith(prefix))
                return line;
        return {};
    };
    if (!bench::waitUntil([&] { return !lineWith("READY").isEmpty(); }, std::chrono::seconds(20))) {
        bench::verdict().fail("baichuan_download_memory",
                              QString::asprintf("the peer did not start\n").trimmed().toStdString());
        return bench::verdict().exitCode();
    }
    // The port is the text after the last '=' of the READY line.
    const quint16 port = quint16(lineWith("READY").split('=').last().trimmed().toUInt());
    BaichuanConnection connection(QStringLiteral("127.0.0.1"), port, QStringLiteral("admin"),
                                  Clock::system());
    bool loggedIn = false;
    QString failure;
    // The task is not awaited: it runs to its first suspension here and resumes while waitUntil
    // spins the event loop.
    login(&connection, &loggedIn, &failure);
    bench::waitUntil([&] { return loggedIn; }, std::chrono::seconds(20));
    // The wait's result is ignored; a login that never finished leaves `failure` empty, so the
    // isOpen check is what catches it.
    if (!failure.isEmpty() || !connection.isOpen()) {
        bench::verdict().fail(
            "baichuan_download_memory",
            QString::asprintf("login failed: %s\n", qPrintable(failure)).trimmed().toStdString());
        return bench::verdict().exitCode();
    }
    // Taken before startDownload, so every figure below counts the download's queue and buffers as
    // growth.
    const auto before = MemoryLog::residentBytes();
    const BaichuanReplay download = connection.startDownload(0, QStringLiteral("95270000ABCDEFGH"), {}, {});
    // The peer's sends block once this side stops taking data, so memory read now shows what
    // back-pressure let in.
    if (!bench::waitUntil([&] { return !lineWith("BLOCKED").isEmpty(); }, std::chrono::seconds(60))) {
        bench::verdict().fail("baichuan_download_memory",
                              QString::asprintf("the peer never blocked\n").trimmed().toStdString());
        return bench::verdict().exitCode();
    }
    const auto atBlock = MemoryLog::residentBytes();
    std::optional<qint64> peak = atBlock;
    // The predicate is always false, so the wait runs its full 3 s and each poll updates the peak;
    // a failed reading leaves it as it was.
    bench::waitUntil(
        [&] {
            const auto now = MemoryLog::residentBytes();
            if (now && (!peak || *now > *peak))
                peak = now;
            return false;
        },
        std::chrono::seconds(3));
    std::printf("peer: %s\n", lineWith("BLOCKED").constData());
    std::printf("resident before download: %.1f MiB\n", mib(before));
    std::printf("resident when the peer blocked: %.1f MiB (+%.1f MiB)\n", mib(atBlock),
                mib(atBlock) - mib(before));
    std::printf("resident peak over 3 s after: %.1f MiB (+%.1f MiB)\n", mib(peak), mib(peak) - mib(before));
    // Queued bytes and the paused flag show whether reading stopped at the frame queue's bound.
    std::printf("queued: %.1f MiB in %lld frames, reading paused: %s\n",
                double(download.frames->bufferedBytes()) / 1048576.0,
                qlonglong(download.frames->bufferedFrames()), connection.isReceivePaused() ? "yes" : "no");
    // The replay is stopped before the peer is terminated, while its connection is still up.
    connection.stopReplay(download);
    peer.terminate();
    peer.waitForFinished(3000);
    return bench::verdict().exitCode();
}

// The noise gate's floor, threshold, hold and fades, and the talk recording's file.
#include "Media/Audio/NoiseGate.h"
#include "Media/Audio/TalkRecording.h"
#include "Storage/MemoryKeyValueStore.h"
#include "Storage/SettingsFileStore.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <sys/stat.h>

using namespace daze;
using namespace daze::test;

namespace {

using Chunk = std::vector<std::int16_t>;

// Traces one gate through its states on 480-sample chunks: a first quiet chunk of 10 is muted, a
// loud chunk of 1000 opens it, six quiet chunks pass under the hold, the seventh fades out, and
// the next is muted again.
TEST(NoiseGateTest, OpensWithAFadeHoldsSixQuietChunksAndFadesOutOnTheSeventh)
{
    NoiseGate gate;
    const int n = 480;
    const Chunk quiet(n, 10);
    EXPECT_EQ(gate.process(quiet), Chunk(n, 0));
    EXPECT_EQ(gate.gain, 0.0);
    EXPECT_DOUBLE_EQ(gate.noiseFloor, 10.0); // dropped at once

    const Chunk loud(n, 1000);
    const Chunk opened = gate.process(loud);
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(opened[std::size_t(i)], std::int16_t(std::lround(1.0 / n * (i + 1) * 1000.0))) << i;
    EXPECT_TRUE(gate.isOpen);
    // The floor moves 1 % of the way toward the loud level: 10 + 0.01 × (1000 − 10) = 19.9.
    EXPECT_NEAR(gate.noiseFloor, 10 + 990 * 0.01, 1e-9); // creeps up by 1 %

    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(gate.process(quiet), quiet) << k;
    // The fade-out starts just under full gain: 10 × (1 − 1/480) ≈ 9.98 rounds to 10, and it ends
    // at 0 on the last sample.
    const Chunk closing = gate.process(quiet);
    EXPECT_EQ(closing.front(), std::int16_t(std::lround(10.0 * (1 - 1.0 / n))));
    EXPECT_EQ(closing.back(), 0);
    EXPECT_EQ(gate.process(quiet), Chunk(n, 0));

    // An empty chunk changes nothing.
    const NoiseGate before = gate;
    // The copy taken just above lets each field be compared, so an empty chunk can be seen to
    // touch no state.
    EXPECT_TRUE(gate.process({}).empty());
    EXPECT_EQ(gate.noiseFloor, before.noiseFloor);
    EXPECT_EQ(gate.holdChunks, before.holdChunks);
    EXPECT_EQ(gate.gain, before.gain);
}

// The first call only gets the gate past its fade-in; the second must give back both ends of the
// 16-bit range unchanged.
TEST(NoiseGateTest, ExtremeSamplesStayInRange)
{
    NoiseGate gate;
    Chunk chunk(480, -32768);
    chunk[1] = 32767;
    gate.process(chunk);
    const Chunk open = gate.process(chunk);
    EXPECT_EQ(open[0], -32768);
    EXPECT_EQ(open[1], 32767);
}

TEST(TalkRecordingTest, WritesAHeaderAndTheSamplesOnlyWhenAPathIsSet)
{
    MemoryKeyValueStore settings;
    // With no setting, and then with an empty one, no recording is made.
    EXPECT_EQ(TalkRecording::make(8000, settings), nullptr);
    settings.set(QByteArray(), QStringLiteral("TalkRecordingPath"));
    EXPECT_EQ(TalkRecording::make(8000, settings), nullptr);

    QTemporaryDir home;
    const QByteArray oldHome = qgetenv("HOME");
    // HOME is changed only around make, so the "~" must be expanded there, not later when the file
    // is written.
    qputenv("HOME", home.path().toUtf8());
    settings.set(QByteArray("~/talk.wav"), QStringLiteral("TalkRecordingPath"));
    const std::unique_ptr<TalkRecording> recording = TalkRecording::make(8000, settings);
    qputenv("HOME", oldHome);
    ASSERT_NE(recording, nullptr);
    EXPECT_EQ(recording->path(), QDir(home.path()).filePath(QStringLiteral("talk.wav")));
    recording->append({ 1, -2, 0x1234 });
    runTask(recording->finish());

    QFile file(recording->path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray wav = file.readAll();
    // The whole file is compared byte for byte: the header followed by the three appended samples.
    EXPECT_EQ(wav.toHex(),
              QByteArray("52494646"
                         "2a000000"
                         "57415645"
                         "666d7420"
                         "10000000"
                         "0100"
                         "0100"
                         "401f0000"
                         "803e0000"
                         "0200"
                         "1000"
                         "64617461"
                         "06000000"
                         "0100"
                         "feff"
                         "3412"));
}

TEST(TalkRecordingTest, StopsAtItsLimitAndAFailedWriteLeavesNoFile)
{
    QTemporaryDir dir;
    // The limit is 10 bytes of data: two chunks of 3 samples would give 12, so only 10 are kept,
    // and the file is 44 + 10 = 54 bytes.
    TalkRecording recording(dir.filePath(QStringLiteral("short.wav")), 8000, 10);
    recording.append(Chunk(3, 7));
    recording.append(Chunk(3, 7));
    EXPECT_EQ(recording.dataBytes(), 10u);
    runTask(recording.finish());
    QFile file(recording.path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.size(), 54);

    // A path in a folder that does not exist makes finish fail; the folder afterwards holds only
    // short.wav, so no half-written file is left behind either.
    TalkRecording nowhere(dir.filePath(QStringLiteral("missing/folder/talk.wav")), 8000);
    nowhere.append(Chunk(10, 1));
    runTask(nowhere.finish());
    EXPECT_FALSE(QFile::exists(nowhere.path()));
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files).contains(QStringLiteral("short.wav")));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 1);
}

// The samples reach the disk as they come (in the unnamed file that becomes the recording at
// the end, seen through this process's open files), never held until the talk is over.
TEST(TalkRecordingTest, StreamsTheSamplesToDiskAsTheyCome)
{
    QTemporaryDir dir;
    TalkRecording recording(dir.filePath(QStringLiteral("talk.wav")), 8000);
    // Looks through this process's open descriptors for any file under the folder and returns the
    // largest size, or −1 if none is open.
    const auto written = [&dir] {
        qint64 bytes = -1;
        for (const QFileInfo &open :
             QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::Files | QDir::System))
            if (open.symLinkTarget().startsWith(dir.path()))
                bytes = std::max(bytes, QFileInfo(open.absoluteFilePath()).size());
        return bytes;
    };
    for (int i = 0; i < 100; ++i)
        recording.append(Chunk(480, std::int16_t(i)));
    // 44 header bytes + 100 chunks × 480 samples × 2 bytes = 96044 bytes are on disk while the
    // final path does not exist yet.
    EXPECT_TRUE(waitUntil([&] { return written() == 44 + 100 * 480 * 2; }));
    EXPECT_FALSE(QFile::exists(recording.path()));
    runTask(recording.finish());
    QFile file(recording.path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray wav = file.readAll();
    ASSERT_EQ(wav.size(), 44 + 100 * 480 * 2);
    EXPECT_EQ(wav.left(44), TalkRecording::header(8000, 100 * 480 * 2));
    // Offset 44 + 99 × 960 is the first byte of the last chunk, whose samples are all 99.
    EXPECT_EQ(wav.at(44 + 99 * 480 * 2), char(99));
}

// The mode bits of a file, as the kernel has them.
mode_t modeOf(const QString &path)
{
    struct stat info
    {
    };
    // A failed stat gives 0, which never equals 0600, so a missing file fails the mode check.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    // Keeps the permission bits along with setuid, setgid and sticky, so any of them set would
    // also fail.
    return info.st_mode & 07777;
}

// A file that was 0644 and a new one, both written under umask 0, must each end up 0600.
TEST(TalkRecordingTest, TheFileIsTheUsersAloneWhateverTheUmaskOrTheFileItReplaces)
{
    QTemporaryDir dir;
    const QString existing = dir.filePath(QStringLiteral("existing.wav"));
    QFile old(existing);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("an older recording");
    old.close();
    ASSERT_EQ(::chmod(QFile::encodeName(existing).constData(), 0644), 0);

    // Sets umask to 0 for the loop and restores the old mask when the scope ends, even when an
    // assertion returns early.
    struct Umask
    {
        mode_t previous = ::umask(0);
        ~Umask() { ::umask(previous); }
    } openToAll;
    for (const QString &path : { existing, dir.filePath(QStringLiteral("new.wav")) }) {
        TalkRecording recording(path, 8000);
        recording.append(Chunk(4, 1));
        runTask(recording.finish());
        // 52 = 44 header bytes + 4 samples × 2 bytes, so the older, longer content is fully
        // replaced.
        EXPECT_EQ(QFileInfo(path).size(), 52) << path.toStdString();
        EXPECT_EQ(modeOf(path), mode_t(0600)) << path.toStdString();
    }
}

TEST(TalkRecordingTest, APathWithACommaInTheSettingsFileIsOnePath)
{
    QTemporaryDir dir;
    struct Row
    {
        QString path;
        QString logged; // the start of the line the talk log gets
    };
    const QString kept = dir.filePath(QStringLiteral("talk, take 1.wav"));
    const Row rows[] = {
        { kept, QStringLiteral("talk recording saved to ") + kept },
        { dir.filePath(QStringLiteral("no, such folder/talk.wav")),
          QStringLiteral("talk recording failed: ") },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path.toStdString());
        // Written by hand, as a user sets it: no quotes around the path.
        const QString identifier = QStringLiteral("com.lumora.daze.comma-%1").arg(&row - rows);
        QFile settings(SettingsFileStore::filePath(identifier));
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
        settings.write("[General]\nTalkRecordingPath=" + row.path.toUtf8() + "\n");
        settings.close();

        const SettingsFileStore store(identifier);
        const std::unique_ptr<TalkRecording> recording = TalkRecording::make(8000, store);
        ASSERT_NE(recording, nullptr);
        EXPECT_EQ(recording->path(), row.path);
        // Created just before the writing, so the one expected talk line comes from finish.
        LogCapture log;
        recording->append(Chunk(2, 1));
        runTask(recording->finish());
        const QStringList talk = log.linesOf(QStringLiteral("com.lumora.daze.talk"));
        ASSERT_EQ(talk.size(), 1);
        EXPECT_TRUE(talk.first().startsWith(row.logged)) << talk.first().toStdString();
        // Removes the hand-written settings file so the next row and later runs start from
        // nothing.
        QFile::remove(settings.fileName());
    }
    // The recording under the comma path outlives its loop iteration; the failing row wrote
    // nowhere.
    EXPECT_TRUE(QFile::exists(kept));
}

} // namespace

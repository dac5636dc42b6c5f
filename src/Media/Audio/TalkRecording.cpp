#include "Media/Audio/TalkRecording.h"

#include "Base/SerialQueue.h"
#include "Base/TalkLog.h"
#include "Storage/KeyValueStore.h"

#include <QDir>
#include <QFuture>
#include <QPromise>
#include <QSaveFile>

#include <QCoroFuture>

#include <cmath>

namespace daze {

namespace {
QByteArray u32(std::uint32_t value)
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = char((value >> (8 * i)) & 0xFF);
    return bytes;
}

QByteArray u16(std::uint16_t value)
{
    return QByteArray(1, char(value & 0xFF)) + char(value >> 8);
}

QString expandedPath(const QString &path)
{
    if (path == QLatin1String("~"))
        return QDir::homePath();
    if (path.startsWith(QLatin1String("~/")))
        return QDir::homePath() + path.mid(1);
    return path;
}
} // namespace

std::unique_ptr<TalkRecording> TalkRecording::make(double sampleRate, const KeyValueStore &settings)
{
    const std::optional<QByteArray> stored = settings.data(QLatin1String(kSettingKey));
    if (!stored)
        return nullptr;
    const QString path = QString::fromUtf8(*stored);
    // The rate times two must fit the header's 32-bit byte rate.
    if (path.isEmpty() || !(sampleRate > 0) || sampleRate * 2 > double(0xFFFFFFFFu))
        return nullptr;
    return std::make_unique<TalkRecording>(expandedPath(path), int(std::lround(sampleRate)));
}

// The file as the worker writes it: the header with no sizes yet, then the samples as they come.
struct TalkRecording::File
{
    std::unique_ptr<QSaveFile> file;
    QString failure; // the first failed step; the file is then given up

    void open(const QString &path, int sampleRate)
    {
        file = std::make_unique<QSaveFile>(path);
        // The user's voice is theirs alone: owner-only, set on the temporary file while it is
        // still empty (QSaveFile would take 0666 less the umask, or an existing file's mode), and
        // kept by the rename.
        if (!file->open(QIODevice::WriteOnly)
            || !file->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
            || file->write(header(sampleRate, 0)) != 44)
            failure = file->errorString();
    }
    void write(const QByteArray &bytes)
    {
        // On disk at once, not in the file's own buffer: nothing of a long talk stays in memory.
        if (failure.isEmpty() && (file->write(bytes) != bytes.size() || !file->flush()))
            failure = file->errorString();
    }
    // The sizes into the header and the file into its place; false (failure set) when not.
    bool complete(int sampleRate, std::uint32_t dataBytes)
    {
        if (failure.isEmpty()
            && !(file->seek(0) && file->write(header(sampleRate, dataBytes)) == 44 && file->commit()))
            failure = file->errorString();
        if (!failure.isEmpty())
            file->cancelWriting();
        const bool written = failure.isEmpty();
        file.reset();
        return written;
    }
};

TalkRecording::TalkRecording(QString path, int sampleRate, std::uint64_t maxDataBytes)
    : m_path(std::move(path))
    , m_sampleRate(sampleRate)
    , m_maxDataBytes(std::min(maxDataBytes, kMaxDataBytes))
    , m_worker(std::make_unique<SerialQueue>("com.lumora.daze.talk-recording"))
    , m_file(std::make_shared<File>())
{
    m_worker->async([file = m_file, path = m_path, rate = m_sampleRate] { file->open(path, rate); });
}

TalkRecording::~TalkRecording()
{
    if (!m_file)
        return;
    // The file object was made on the worker and goes there too; the worker then ends.
    m_worker->async([file = std::move(m_file), rate = m_sampleRate, bytes = std::uint32_t(m_dataBytes)] {
        file->complete(rate, bytes);
    });
}

void TalkRecording::append(const std::vector<std::int16_t> &samples)
{
    if (!m_file || samples.empty())
        return;
    std::size_t kept = samples.size();
    if (m_dataBytes + 2 * kept > m_maxDataBytes) {
        kept = std::size_t((m_maxDataBytes - m_dataBytes) / 2);
        if (!m_full)
            TalkLog::info(QStringLiteral("talk recording is full; later audio is not kept"));
        m_full = true;
    }
    if (kept == 0)
        return;
    QByteArray bytes(qsizetype(2 * kept), Qt::Uninitialized);
    for (std::size_t i = 0; i < kept; ++i) {
        const auto value = std::uint16_t(samples[i]);
        bytes[qsizetype(2 * i)] = char(value & 0xFF);
        bytes[qsizetype(2 * i + 1)] = char(value >> 8);
    }
    m_dataBytes += std::uint64_t(bytes.size());
    m_worker->async([file = m_file, bytes = std::move(bytes)] { file->write(bytes); });
}

QByteArray TalkRecording::header(int sampleRate, std::uint32_t dataBytes)
{
    return QByteArrayLiteral("RIFF") + u32(dataBytes + 36) + QByteArrayLiteral("WAVEfmt ") + u32(16) + u16(1)
        + u16(1) + u32(std::uint32_t(sampleRate)) + u32(std::uint32_t(sampleRate) * 2) + u16(2) + u16(16)
        + QByteArrayLiteral("data") + u32(dataBytes);
}

QCoro::Task<> TalkRecording::finish()
{
    if (!m_file)
        co_return;
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> done = promise->future();
    promise->start();
    m_worker->async([file = std::move(m_file), rate = m_sampleRate, bytes = std::uint32_t(m_dataBytes),
                     path = m_path, promise] {
        if (file->complete(rate, bytes))
            TalkLog::info(QStringLiteral("talk recording saved to ") + path);
        else
            TalkLog::info(QStringLiteral("talk recording failed: ") + file->failure);
        promise->finish();
    });
    co_await done;
}

} // namespace daze

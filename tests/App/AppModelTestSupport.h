#pragma once

// Fakes for watching what the application model does with its live sources and talk
// controller: every call lands in one event log, so a test compares whole sequences.

#include "App/AppModel.h"
#include "App/LiveSourceFactory.h"
#include "App/TalkController.h"
#include "Base/UuidText.h"
#include "Model/TalkError.h"
#include "Streaming/VideoCameraSource.h"

#include <QStringList>

#include <memory>

namespace daze::test {

// Test camera "A" has the UUID 00000041-0000-4000-8000-000000000000, and so on: its letter's
// code, so that a log line can name it by its letter.
inline QUuid cameraID(char letter)
{
    return QUuid::fromString(
        QStringLiteral("%1-0000-4000-8000-000000000000").arg(int(letter), 8, 16, QLatin1Char('0')));
}

inline QString cameraLetter(const QUuid &id)
{
    return QString(QChar(uuidText(id).left(8).toInt(nullptr, 16)));
}

// Direct camera "A", named by its letter, on a port nothing listens on.
inline CameraConfig camera(char letter)
{
    CameraConfig config;
    config.id = cameraID(letter);
    config.name = QString(QLatin1Char(letter));
    config.host = QStringLiteral("127.0.0.1");
    config.port = 1;
    config.username = QStringLiteral("admin");
    config.transport = DirectRTSP { QStringLiteral("main"), QStringLiteral("sub") };
    return config;
}

// A source that only records. Its log name is the camera's name.
class RecordingSource final : public VideoCameraSource
{
public:
    RecordingSource(QString name, QStringList *log)
        : m_name(std::move(name))
        , m_log(log)
    { }

    void setFrameSink(FrameSink) override { }
    std::optional<VideoFrame> latestFrame() const override { return std::nullopt; }
    bool usesPlayoutBuffer() const override { return true; }
    void start() override { record(QStringLiteral("start")); }
    void stop() override { record(QStringLiteral("stop")); }
    void setUseSubStream(bool useSubStream) override
    {
        record(useSubStream ? QStringLiteral("sub") : QStringLiteral("main"));
    }
    void setListening(bool listening) override
    {
        record(listening ? QStringLiteral("listen") : QStringLiteral("mute"));
    }
    QCoro::Task<std::shared_ptr<TalkChannel>> openTalk() override
    {
        throw TalkError::notConnected();
        co_return std::shared_ptr<TalkChannel> {};
    }

    void setLive(bool live) { setCanTalk(live); }

private:
    void record(const QString &what) { m_log->append(m_name + QLatin1Char(' ') + what); }

    QString m_name;
    QStringList *m_log;
};

// Builds RecordingSources for direct cameras and what the running application builds for every
// other transport.
class RecordingSourceFactory final : public LiveSourceFactory
{
public:
    explicit RecordingSourceFactory(QStringList *log)
        : m_log(log)
    { }

    std::unique_ptr<VideoCameraSource>
    makeSource(const CameraConfig &camera, const std::shared_ptr<CredentialStore> &credentialStore) override
    {
        m_log->append(camera.name + QStringLiteral(" make"));
        if (!std::holds_alternative<DirectRTSP>(camera.transport))
            return LiveSourceFactory::makeSource(camera, credentialStore);
        return std::make_unique<RecordingSource>(camera.name, m_log);
    }

private:
    QStringList *m_log;
};

// A talk controller that records the model's calls and can be put into a talk.
class RecordingTalk final : public TalkController
{
public:
    explicit RecordingTalk(QStringList *log)
        : m_log(log)
    { }

    void talkTo(const QUuid &camera)
    {
        setCameraID(camera);
        setState(State::talking);
    }
    void start(VideoCameraSource *source, const QUuid &cameraID) override
    {
        Q_UNUSED(source);
        m_log->append(QStringLiteral("talk start ") + cameraLetter(cameraID));
        if (state() == State::idle)
            talkTo(cameraID);
    }
    void stop(bool keepMicrophone) override
    {
        m_log->append(keepMicrophone ? QStringLiteral("talk stop, keep microphone")
                                     : QStringLiteral("talk stop"));
        setCameraID(std::nullopt);
        setState(State::idle);
    }
    void closeMicrophone() override { m_log->append(QStringLiteral("close microphone")); }

private:
    QStringList *m_log;
};

} // namespace daze::test

#pragma once

#include "Base/Error.h"
#include "Model/CameraTransport.h"
#include "Protocols/Lumora/LumoraPlaybackFeed.h"
#include "Protocols/RTSP/SDPSession.h"
#include "Streaming/NVRPlaybackChannelSource.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace daze {

class Cancellation;
class Clock;
class RTSPClient;

// The session's own failure: the tile source cannot decode the server's video.
class LumoraPlaybackError : public Error
{
public:
    enum class Kind { unsupportedFormat };
    static LumoraPlaybackError unsupportedFormat();
    Kind kind() const { return m_kind; }

private:
    explicit LumoraPlaybackError(Kind kind);
    Kind m_kind;
};

// What the Lumora NVR playback engine asks of the session of one channel. Every call returns
// at once; the network work runs later, one request after another, in call order.
class LumoraPlaybackChannelSession
{
public:
    virtual ~LumoraPlaybackChannelSession() = default;
    // Plays from `position` (seconds since 1970) at `scale`, or shows one still frame there.
    virtual void play(double position, double scale, bool previewOnly) = 0;
    virtual void pause() = 0;
    // Continues the paused stream at `scale`; `at` when the stream must be started afresh.
    virtual void resume(double scale, double at) = 0;
    // Changes the speed of the running stream; `at` when it must be started afresh.
    virtual void changeSpeed(double scale, double at) = 0;
    // Ends the session for good, at once: nothing more reaches its tile. It frees itself once
    // the work already running has ended; the caller lets go of it.
    virtual void close() = 0;
    // The playback position of the running stream (seconds since 1970), when it has one.
    virtual std::optional<double> position() const = 0;
};

// Plays the recordings of one camera of a Lumora NVR server into one tile, over one RTSPS
// connection (RFC 2326, RTP interleaved) on the server's playback path for the camera:
// "playback/<camera id>/<main|sub>?start=<seconds since 1970>". PLAY names the wall-clock start
// ("Range: clock=...Z-") and the speed ("Scale"); the server paces the frames. One connection
// is kept across seeks, pauses and speed changes; a speed change keeps the running stream when
// the server answers "lumora-continued".
//
// A main-thread QObject. Requests run one at a time on the session's own queue, in call order;
// a play, resume or speed change that a later play has overtaken does nothing, a pause always
// runs, and nothing queued runs after close(). GET_PARAMETER keeps the RTSP session alive every
// 8 s through the same queue, so no two requests of the session overlap.
//
// Security: the server's certificate must match the explicit pin (an empty pin matches
// nothing); the device token goes only to that server, as the RTSP password (Digest when the
// server offers it), and never into a log line, which names the camera's id instead.
//
// Failures show in the tile source's status; the connection stays for "no recording" (457,
// 404) and an undecodable format, and is dropped for every other failure. A closed session
// shows and logs nothing.
class LumoraPlaybackSession final : public QObject, public LumoraPlaybackChannelSession
{
    Q_OBJECT

public:
    using PacketSink = LumoraPlaybackFeed::PacketSink;
    // Builds the decode pipeline for the server's video; by default the tile source's.
    using PipelineMaker = std::function<std::optional<PacketSink>(const SDPSession::Media &)>;

    struct Parameters
    {
        QString host;
        quint16 port = 0; // the server's RTSPS port
        QString username;
        QString token; // the device token, sent as the RTSP password
        QString fingerprint; // the pinned SHA-256 of the server's certificate
        LumoraNVRChannel camera;
        bool preferSubStream = false;
    };

    static constexpr std::chrono::seconds kResponseTimeout { 10 };
    static constexpr std::chrono::seconds kKeepAliveInterval { 8 };
    // A recorder reading an old recording from a busy disk can take many seconds to send its
    // first picture; a PAUSE before that picture would leave the paused seek blank.
    static constexpr std::chrono::seconds kPreviewFrameWait { 30 };
    static constexpr std::chrono::milliseconds kPreviewHold { 150 };
    static constexpr std::chrono::milliseconds kSettleWait { 300 };
    static constexpr std::chrono::seconds kFirstPictureLogWait { 10 };

    LumoraPlaybackSession(Parameters parameters, NVRPlaybackChannelSource *source,
                          std::shared_ptr<LumoraPlaybackFeed> feed, Clock &clock);
    ~LumoraPlaybackSession() override;

    void play(double position, double scale, bool previewOnly) override;
    void pause() override;
    void resume(double scale, double at) override;
    void changeSpeed(double scale, double at) override;
    void close() override;
    std::optional<double> position() const override;

    const std::shared_ptr<LumoraPlaybackFeed> &feed() const { return m_feed; }
    // Tests: a pipeline of their own in place of the tile source's.
    void setPipelineMaker(PipelineMaker maker) { m_makePipeline = std::move(maker); }

    // "yyyyMMddTHHmmssZ" of the whole second at or before `position`, in UTC.
    static QString clockText(double position);
    // The shortest decimal that reads back as `scale`: "1", "8", "0.25".
    static QString scaleText(double scale);
    // The tile's sentence for a failure of a play.
    static QString describe(std::exception_ptr failure);
    // The failure's own text, for log lines.
    static QString ownText(std::exception_ptr failure);
    static std::optional<double> clockStart(QStringView range)
    {
        return LumoraPlaybackFeed::clockStart(range);
    }
    // "playback/<id>/<stream>?start=<whole seconds>"; the id is one percent-encoded segment.
    // Throws when the id is empty, "." or "..", or holds blanks or control characters.
    static QString playbackPath(const QString &cameraID, const QString &stream, double position);

Q_SIGNALS:
    // Tests: the queue has nothing more to run.
    void queueIdle();

private:
    struct Operation
    {
        enum class Kind { play, pause, resume, changeSpeed, keepAlive };
        Kind kind;
        int request = 0;
        double position = 0;
        double scale = 1;
        bool previewOnly = false;
    };

    void enqueue(Operation operation);
    QCoro::Task<> drain();
    QCoro::Task<> run(Operation operation);
    QCoro::Task<> start(double at, double scale, bool previewOnly);
    QCoro::Task<std::shared_ptr<RTSPClient>> openClient(double at);
    QCoro::Task<> resumeOrChangeSpeed(Operation operation);
    void failStart(std::exception_ptr failure);
    void dropClient();
    void startKeepAlive();
    QCoro::Task<> keepAliveLoop(std::shared_ptr<const Cancellation> run);
    void finishClose();
    std::shared_ptr<RTSPClient> makeClient(const QString &path) const;
    bool hasLiveClient() const;
    // Whether a play, resume or speed change waits behind the running operation.
    bool hasQueuedRequest() const;
    void log(const QString &text) const;

    const Parameters m_parameters;
    const QPointer<NVRPlaybackChannelSource> m_source;
    const std::shared_ptr<LumoraPlaybackFeed> m_feed;
    Clock &m_clock;
    PipelineMaker m_makePipeline;

    std::shared_ptr<RTSPClient> m_client;
    std::optional<SDPSession::Media> m_videoMedia;
    std::deque<Operation> m_queue;
    bool m_draining = false;
    std::shared_ptr<Cancellation> m_keepAlive;
    int m_playRequest = 0;
    bool m_closed = false;
    std::shared_ptr<RTSPClient> m_closingClient;
};

} // namespace daze

// The camera source against a real RTSP server: GStreamer's, on loopback
// (tests/peers/rtsp_server.py). Every mount goes live with its codec and audio; refused
// credentials, changed certificates and a recorder without the camera's stream fail as they
// should; a server that dies or freezes brings the source back once it returns.
#include "Media/Audio/AudioOutput.h"
#include "Media/Audio/LiveAudioPlayer.h"
#include "Media/Audio/SampleBuffer.h"
#include "Net/TrustStore.h"
#include "Storage/MemoryCredentialStore.h"
#include "Streaming/CameraSource.h"
#include "Streaming/CameraSourceTestSupport.h"
#include "Streaming/RTSPLiveConnection.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <csignal>

using namespace daze;
using namespace std::chrono_literals;
using Kind = SourceStatus::Kind;
using Codec = LiveVideoPipeline::Codec;

namespace {

// The same credentials are given to the server script and stored for each rig's camera.
const QString kUser = QStringLiteral("admin");
const QString kPassword = QStringLiteral("s3cret");
const QString kLumoraMount = QStringLiteral("live/cam-1/main");

// One GStreamer RTSP server process. A restart binds the same ports again.
class RTSPServer
{
public:
    ~RTSPServer() { stop(); }

    // The extra arguments are kept so that restart can pass them again.
    bool start(QStringList extra = {})
    {
        m_extra = std::move(extra);
        return launch({});
    }
    // Each mode's earlier port is given back as "--port mode=port", so that rigs built with the
    // old ports reach the new process.
    bool restart()
    {
        QStringList fixed;
        for (const char *mode : { "none", "basic", "digest", "both", "rtsps" })
            fixed << QStringLiteral("--port")
                  << QStringLiteral("%1=%2").arg(QLatin1String(mode)).arg(port(mode));
        return launch(fixed);
    }
    void stop()
    {
        m_process.reset();
        removeCertificates();
    }
    // Sends a POSIX signal to the server's process id. The tests use it for SIGKILL, SIGSTOP and
    // SIGCONT.
    void signal(int number) { ::kill(pid_t(m_process->pid()), number); }
    // Dies without a word, as a crashed server does.
    void kill()
    {
        signal(SIGKILL);
        // Waits up to 3 s for the process to end before the test goes on.
        m_process->process().waitForFinished(3000);
        removeCertificates();
    }

    // Gives 0 for an unknown mode, or for a mode no launch has filled yet.
    quint16 port(const char *mode) const { return m_ports.value(QLatin1String(mode)); }
    const QString &fingerprint() const { return m_fingerprint; }
    QString failure() const { return m_failure; }

private:
    // The script must print a line containing READY within 30 s. Each mode's port, the fingerprint
    // and the certificate directory are read as fields of that line. On failure the error output
    // is kept for failure(), and the ports are left as they were.
    bool launch(const QStringList &fixed)
    {
        m_process = std::make_unique<test::PeerProcess>();
        QStringList args { test::peerScript(QStringLiteral("rtsp_server.py")), QStringLiteral("--user"),
                           kUser, QStringLiteral("--password"), kPassword };
        args << m_extra << fixed;
        const std::optional<QString> line
            = m_process->start(test::systemPython(), args, QStringLiteral("READY"), 30s);
        if (!line) {
            m_failure = m_process->errorOutput();
            return false;
        }
        for (const char *mode : { "none", "basic", "digest", "both", "rtsps" })
            m_ports[QLatin1String(mode)] = test::PeerProcess::field(*line, QLatin1String(mode)).toUShort();
        m_fingerprint = test::PeerProcess::field(*line, QStringLiteral("fingerprint"));
        m_certdir = test::PeerProcess::field(*line, QStringLiteral("certdir"));
        return true;
    }
    void removeCertificates()
    {
        // Only a directory under the temporary path is deleted.
        if (m_certdir.startsWith(QDir::tempPath()))
            QDir(m_certdir).removeRecursively();
    }

    std::unique_ptr<test::PeerProcess> m_process;
    QStringList m_extra;
    QMap<QString, quint16> m_ports;
    QString m_fingerprint;
    QString m_certdir;
    QString m_failure;
};

// The server most tests share; the fault tests start their own.
RTSPServer &sharedServer()
{
    // Started once, on first use, and shared by every test that calls this. It adds kLumoraMount
    // and a "udponly" mount that the server offers over UDP only.
    static RTSPServer server;
    static const bool started
        = server.start({ QStringLiteral("--mount"), kLumoraMount + QStringLiteral("=ball,160x120"),
                         QStringLiteral("--mount"), QStringLiteral("udponly=ball,160x120"),
                         QStringLiteral("--udp-only"), QStringLiteral("udponly") });
    // The result is not needed: SetUp detects a failed start by the port of "none" being 0.
    Q_UNUSED(started);
    return server;
}

// An audio output that plays nothing and only tracks whether it runs.
class NullOutput final : public AudioOutput
{
public:
    std::optional<QString> start() override
    {
        m_running = true;
        return std::nullopt;
    }
    void stop() override { m_running = false; }
    bool isRunning() const override { return m_running; }

private:
    bool m_running = false;
};

// A source over the real client and decoder, with what it built recorded.
class Rig
{
public:
    // Each rig gives its camera a fresh UUID and stores the password under it, in a memory store
    // of its own.
    explicit Rig(CameraConfig camera, QString password = kPassword)
    {
        camera.id = QUuid::createUuid();
        (void)m_store->setPassword(password, camera.id);
        CameraSource::Dependencies dependencies;
        dependencies.trustStore = &m_trust;
        // Counts every connection attempt, for the retry checks.
        dependencies.makeConnection = [this](const LiveConnection::Request &request) {
            ++connections;
            return RTSPLiveConnection::make(request);
        };
        // Records each codec a pipeline is built for, in order.
        dependencies.makePipeline = [this](Codec codec, const QMap<QString, QString> &fmtp, FrameSink sink) {
            codecs.push_back(codec);
            return LiveVideoPipeline::create(codec, fmtp, std::move(sink));
        };
        dependencies.makeAudioPlayer = [this](const AudioFormat &format) {
            LiveAudioPlayer::Options options;
            options.outputFactory = [](const AudioOutputRequest &) { return std::make_unique<NullOutput>(); };
            auto made = LiveAudioPlayer::create(format, options);
            // Kept as a weak pointer, so a test can look at the player's samples while the source
            // owns it. An expired pointer means no player is held.
            player = made;
            return made;
        };
        source = std::make_unique<CameraSource>(std::move(camera), m_store, false, std::move(dependencies));
        // The recorder timestamps every status with seconds on the rig's shared timer.
        recorder = std::make_unique<test::StatusRecorder>(
            source.get(), [timer = m_timer] { return double(timer->elapsed()) / 1000; });
        m_timer->start();
    }
    ~Rig()
    {
        // The source is destroyed first, and the event loop then runs for 50 ms, so events queued
        // during its teardown are handled while the rest of the rig still exists.
        source.reset();
        test::spinFor(50ms);
    }

    // Polls the source's status until it has the given kind, for up to 20 s by default.
    bool waitFor(Kind kind, std::chrono::milliseconds timeout = 20s)
    {
        return test::waitUntil([&] { return source->status().kind() == kind; }, timeout);
    }
    TrustStore &trust() { return m_trust; }
    // Seconds on the clock of the recorded statuses.
    double seconds() const { return double(m_timer->elapsed()) / 1000; }

    std::unique_ptr<CameraSource> source;
    std::unique_ptr<test::StatusRecorder> recorder;
    std::vector<Codec> codecs;
    std::weak_ptr<LiveAudioPlayer> player;
    int connections = 0;

private:
    // Declared before m_trust so the directory exists when the trust file path is built. Each rig
    // starts with no pinned certificates.
    QTemporaryDir m_dir;
    TrustStore m_trust { m_dir.filePath(QStringLiteral("trust.conf")) };
    std::shared_ptr<MemoryCredentialStore> m_store = std::make_shared<MemoryCredentialStore>();
    std::shared_ptr<QElapsedTimer> m_timer = std::make_shared<QElapsedTimer>();
};

CameraConfig camera(quint16 port, const QString &path, bool tls = false)
{
    CameraConfig config;
    config.name = QStringLiteral("Bench");
    config.host = QStringLiteral("127.0.0.1");
    config.port = port;
    config.username = kUser;
    config.useTLS = tls;
    // The same path serves as both main and sub stream.
    config.transport = DirectRTSP { path, path };
    return config;
}

CameraConfig lumora(quint16 port, const QString &cameraID, const QString &fingerprint)
{
    // TLS is on, and the direct transport is replaced by an NVR channel with a camera id, port
    // 8443 and a pinned fingerprint.
    CameraConfig config = camera(port, {}, true);
    config.transport = LumoraNVRChannel { cameraID, 8443, fingerprint, false };
    return config;
}

class GStreamerSource : public testing::Test
{
protected:
    void SetUp() override
    {
        // Fails every test in this fixture if the shared server did not start.
        if (sharedServer().port("none") == 0)
            FAIL() << "the GStreamer RTSP server did not start: " << sharedServer().failure().toStdString();
    }
};

} // namespace

// A mount name, the video codec expected for it, and its audio codec, or none.
struct MountCase
{
    const char *mount;
    Codec codec;
    std::optional<AudioFormat::Codec> audio;
};

class GStreamerMounts : public GStreamerSource, public testing::WithParamInterface<MountCase>
{
};

TEST_P(GStreamerMounts, GoLiveWithTheirCodecAndAudio)
{
    const MountCase c = GetParam();
    Rig rig(camera(sharedServer().port("digest"), QLatin1String(c.mount)));
    std::atomic<int> sunk = 0;
    // Counts the frames 320 pixels wide that reach the sink.
    rig.source->setFrameSink([&](const VideoFrame &frame) { sunk += frame.width() == 320 ? 1 : 0; });
    rig.source->setListening(true);
    rig.source->start();
    ASSERT_TRUE(rig.waitFor(Kind::live)) << rig.source->status().errorText().toStdString();
    // Exactly one pipeline was built, and it was built for the mount's codec.
    ASSERT_EQ(rig.codecs, std::vector<Codec> { c.codec });
    const auto frame = rig.source->latestFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width(), 320);
    EXPECT_EQ(frame->height(), 240);
    EXPECT_TRUE(test::waitUntil([&] { return sunk >= 3; }));
    EXPECT_TRUE(rig.source->canTalk());
    // Generation 1: this is the first connection of the source.
    EXPECT_EQ(rig.source->connectionGeneration(), 1);

    // An audio format is present only for mounts that carry audio. Then the player must receive
    // samples, whether buffered or skipped.
    ASSERT_EQ(rig.source->audioFormat().has_value(), c.audio.has_value());
    if (c.audio) {
        EXPECT_EQ(rig.source->audioFormat()->codec(), *c.audio);
        EXPECT_TRUE(test::waitUntil([&] {
            auto player = rig.player.lock();
            return player && player->samples().available() + player->samples().skippedSamples() > 0;
        }));
    } else {
        EXPECT_TRUE(rig.player.expired());
    }
    rig.source->stop();
    EXPECT_FALSE(rig.source->latestFrame());
    // Connecting, live and idle, with no error between them.
    EXPECT_EQ(rig.recorder->statuses(),
              (std::vector<SourceStatus> { SourceStatus::connecting(), SourceStatus::live(),
                                           SourceStatus::idle() }));
}

INSTANTIATE_TEST_SUITE_P(CameraSource, GStreamerMounts,
                         testing::Values(MountCase { "h264aac", Codec::h264, AudioFormat::Codec::aac },
                                         MountCase { "h265", Codec::hevc, std::nullopt },
                                         MountCase { "mjpeg", Codec::mjpeg, std::nullopt },
                                         MountCase { "h264pcmu", Codec::h264, AudioFormat::Codec::muLaw },
                                         MountCase { "h264pcma", Codec::h264, AudioFormat::Codec::aLaw }),
                         [](const auto &info) { return std::string(info.param.mount); });

TEST_F(GStreamerSource, RefusedCredentials_StopTheRetrying)
{
    test::LiveLogCapture log;
    // A wrong password gets a 401, which ends the retrying. After 2.5 s there is still one
    // connection and only two statuses, and the log holds one line naming the refused DESCRIBE.
    Rig rig(camera(sharedServer().port("digest"), QStringLiteral("h264aac")), QStringLiteral("wrong"));
    rig.source->start();
    ASSERT_TRUE(rig.waitFor(Kind::error));
    EXPECT_EQ(rig.source->status().errorText(),
              QStringLiteral("unexpectedStatus(401, \"Unauthorized\") — check the camera's settings"));
    test::spinFor(2500ms);
    EXPECT_EQ(rig.connections, 1);
    EXPECT_EQ(rig.recorder->records.size(), 2u);
    EXPECT_EQ(log.lines(),
              std::vector { QStringLiteral("Bench (127.0.0.1 main): refused: unexpectedStatus(401, "
                                           "\"Unauthorized\") [DESCRIBE rtsp://127.0.0.1:%1/h264aac]")
                                .arg(sharedServer().port("digest")) });
}

// A path the server does not have, and a mount it offers over UDP only: the retrying ends (the
// tile's text ends in the settings hint) and the log names the refused request once.
TEST_F(GStreamerSource, RefusedStreams_EndTheRetryingAndTheLogSaysWhich)
{
    const quint16 port = sharedServer().port("digest");
    // An unknown path is refused with 404 at DESCRIBE. The UDP-only mount is refused with 461 at
    // the SETUP of its first stream.
    const struct
    {
        const char *path;
        QString text;
        QString request;
    } rows[] = {
        { "nothing-here", QStringLiteral("unexpectedStatus(404, \"Not Found\")"),
          QStringLiteral("DESCRIBE rtsp://127.0.0.1:%1/nothing-here").arg(port) },
        { "udponly", QStringLiteral("unexpectedStatus(461, \"Unsupported transport\")"),
          QStringLiteral("SETUP rtsp://127.0.0.1:%1/udponly/stream=0").arg(port) },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path);
        test::LiveLogCapture log;
        Rig rig(camera(port, QString::fromLatin1(row.path)));
        rig.source->start();
        ASSERT_TRUE(rig.waitFor(Kind::error));
        EXPECT_EQ(rig.source->status().errorText(),
                  row.text + QStringLiteral(" — check the camera's settings"));
        EXPECT_EQ(log.lines(),
                  std::vector { QStringLiteral("Bench (127.0.0.1 main): refused: ") + row.text
                                + QStringLiteral(" [") + row.request + u']' });
        EXPECT_EQ(rig.connections, 1);
    }
}

// The first connection pins the server's fingerprint for this host and port. Recording a different
// fingerprint then makes the next start fail with a text that names the host, both fingerprints
// and the hint.
TEST_F(GStreamerSource, DirectRTSPS_TrustsOnFirstUse_ThenRefusesAnotherCertificate)
{
    const quint16 port = sharedServer().port("rtsps");
    Rig rig(camera(port, QStringLiteral("h264pcmu"), true));
    rig.source->start();
    ASSERT_TRUE(rig.waitFor(Kind::live)) << rig.source->status().errorText().toStdString();
    EXPECT_EQ(rig.trust().pinned(QStringLiteral("127.0.0.1"), port), sharedServer().fingerprint());
    rig.source->stop();

    const QString other = QStringLiteral("00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:"
                                         "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF");
    rig.trust().record(QStringLiteral("127.0.0.1"), port, other);
    rig.source->start();
    ASSERT_TRUE(rig.waitFor(Kind::error));
    const QString text = rig.source->status().errorText();
    EXPECT_TRUE(text.contains(QStringLiteral("127.0.0.1"))) << text.toStdString();
    EXPECT_TRUE(text.contains(other)) << text.toStdString();
    EXPECT_TRUE(text.contains(sharedServer().fingerprint())) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("save the camera again to trust the new certificate")));
    EXPECT_TRUE(text.endsWith(QStringLiteral(" — check the camera's settings")));
    EXPECT_FALSE(text.contains(QStringLiteral("NVR")));
}

TEST_F(GStreamerSource, LumoraNVR_PlaysPinned_RefusesOtherPin_RetriesAMissingCamera)
{
    const quint16 port = sharedServer().port("rtsps");
    {
        // A lower-case pin still matches the server's fingerprint. A pin given in the camera's
        // settings adds nothing to the trust store.
        Rig rig(lumora(port, QStringLiteral("cam-1"), sharedServer().fingerprint().toLower()));
        rig.source->start();
        ASSERT_TRUE(rig.waitFor(Kind::live)) << rig.source->status().errorText().toStdString();
        EXPECT_TRUE(rig.trust().entries().isEmpty()) << "an explicit pin is not trusted on first use";
    }
    {
        // A pin that does not match gives an error ending in the settings hint.
        Rig rig(lumora(port, QStringLiteral("cam-1"), QStringLiteral("00:11")));
        rig.source->start();
        ASSERT_TRUE(rig.waitFor(Kind::error));
        EXPECT_TRUE(rig.source->status().errorText().startsWith(
            QStringLiteral("The NVR's certificate is not the one")));
        EXPECT_TRUE(
            rig.source->status().errorText().endsWith(QStringLiteral(" — check the camera's settings")));
    }
    {
        // A camera id that the NVR does not serve gives kNVRNotReceiving. Unlike refused
        // credentials, this is retried: a second connection is expected within 30 s.
        Rig rig(lumora(port, QStringLiteral("cam-9"), sharedServer().fingerprint()));
        rig.source->start();
        ASSERT_TRUE(rig.waitFor(Kind::error));
        EXPECT_EQ(rig.source->status(), SourceStatus::error(CameraSource::kNVRNotReceiving));
        EXPECT_TRUE(test::waitUntil([&] { return rig.connections >= 2; }, 30s)) << "retried";
    }
}

// Uses a server of its own, so killing it leaves the shared server running.
TEST(GStreamerSourceFaults, ServerKilledAndRestarted_BringsTheSourceBack)
{
    RTSPServer server;
    ASSERT_TRUE(server.start()) << server.failure().toStdString();
    test::LiveLogCapture log;
    Rig rig(camera(server.port("none"), QStringLiteral("h264aac")));
    rig.source->start();
    ASSERT_TRUE(rig.waitFor(Kind::live)) << rig.source->status().errorText().toStdString();
    // The number of statuses recorded up to live; only later statuses are checked.
    const size_t liveAt = rig.recorder->records.size();

    server.kill();
    ASSERT_TRUE(rig.waitFor(Kind::error, 5s));
    test::spinFor(3s); // a few refused attempts
    ASSERT_TRUE(server.restart()) << server.failure().toStdString();
    ASSERT_TRUE(rig.waitFor(Kind::live, 30s)) << rig.source->status().errorText().toStdString();

    const std::vector<SourceStatus> all = rig.recorder->statuses();
    // After live, the first status must be an error and the last must be live. No status before
    // the last is live, and none ends in the settings hint, which would mean it was treated as
    // refused.
    const std::vector<SourceStatus> after(all.begin() + long(liveAt), all.end());
    ASSERT_GE(after.size(), 4u);
    EXPECT_TRUE(after.front().isError()) << "the ended connection";
    EXPECT_EQ(after.back(), SourceStatus::live());
    for (size_t i = 0; i + 1 < after.size(); ++i) {
        EXPECT_NE(after[i].kind(), Kind::live) << i;
        EXPECT_FALSE(after[i].errorText().endsWith(CameraSource::kCheckSettingsSuffix)) << i;
    }
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 3u);
    // The second log line reports the drop, the third a failed connect, and the last the return to
    // live.
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("Bench (127.0.0.1 main): dropped after ")))
        << lines[1].toStdString();
    EXPECT_TRUE(lines[2].contains(QStringLiteral(": connect failed: connectionFailed(")))
        << lines[2].toStdString();
    EXPECT_TRUE(lines.back().startsWith(QStringLiteral("Bench (127.0.0.1 main): live after ")));
}

TEST(GStreamerSourceFaults, ServerFrozenFor12s_StallsThenComesBackLive)
{
    RTSPServer server;
    ASSERT_TRUE(server.start()) << server.failure().toStdString();
    test::LiveLogCapture log;
    Rig rig(camera(server.port("none"), QStringLiteral("h264pcma")));
    rig.source->start();
    ASSERT_TRUE(rig.waitFor(Kind::live)) << rig.source->status().errorText().toStdString();
    const size_t liveAt = rig.recorder->records.size();
    // Whether the error replacing `stalled` came before the event loop turned once more.
    bool turned = false;
    std::optional<bool> replacedInSameStep;
    QObject::connect(rig.source.get(), &VideoCameraSource::statusChanged, rig.source.get(),
                     [&](const SourceStatus &status) {
                         if (status.kind() == Kind::stalled)
                             QMetaObject::invokeMethod(
                                 rig.source.get(), [&] { turned = true; }, Qt::QueuedConnection);
                         else if (status.isError() && !replacedInSameStep)
                             replacedInSameStep = !turned;
                     });

    const double frozenAt = rig.seconds();
    // SIGSTOP freezes the server without closing its sockets. After 12 s, SIGCONT resumes it.
    server.signal(SIGSTOP);
    test::spinFor(12s);
    server.signal(SIGCONT);
    ASSERT_TRUE(rig.waitFor(Kind::live, 20s)) << rig.source->status().errorText().toStdString();

    const std::vector<test::StatusRecord> after(rig.recorder->records.begin() + long(liveAt),
                                                rig.recorder->records.end());
    std::vector<SourceStatus> statuses;
    for (const auto &record : after)
        statuses.push_back(record.status);
    // Exactly stalled, the stall error, connecting and live.
    EXPECT_EQ(statuses,
              (std::vector<SourceStatus> {
                  SourceStatus::stalled(),
                  SourceStatus::error(QStringLiteral("stream stopped producing frames")),
                  SourceStatus::connecting(),
                  SourceStatus::live(),
              }));
    EXPECT_EQ(replacedInSameStep, std::optional(true)) << "stalled is replaced in the same step";
    ASSERT_GE(after.size(), 1u);
    // More than 8 s after the last frame, which came a moment before the freeze.
    EXPECT_GT(after[0].at - frozenAt, 7.5);
    EXPECT_LT(after[0].at - frozenAt, 10.5);
    const auto lines = log.lines();
    // Exactly three log lines. The second reports the stall together with how long the stream was
    // live.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[1].contains(QStringLiteral("s live: stream stopped producing frames")))
        << lines[1].toStdString();
}

// A camera's sound end to end: GStreamer's RTSP server (tests/peers/rtsp_server.py) serves a
// 1 kHz tone at volume 0.3 beside its video; our RTSP client receives it interleaved, the
// audio format comes from the session description, and the player plays it into the
// PulseAudio null sink, whose monitor is recorded.
#include "Media/Audio/LiveAudioPlayer.h"

#include "Media/Audio/PulseTestSupport.h"
#include "Media/Audio/SampleBuffer.h"
#include "Protocols/RTP/RTPPacket.h"
#include "Protocols/RTSP/RTSPClient.h"

#include <gtest/gtest.h>

#include <iostream>
#include <optional>

namespace daze {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using test::kRecordRate;
using test::msBetween;

// A sine with a peak of 0.3 has an RMS of 0.3 / √2, about 0.212. The recorded longest stretch must
// come out at this level, within 0.025.
constexpr double kServerToneRms = 0.3 / 1.4142135623730951;

// Holds one RTSP server process that every mount case of the suite shares. The static local in
// instance() starts it on first use, and it lives until the program ends.
class ServerPeer
{
public:
    static ServerPeer &instance()
    {
        static ServerPeer peer;
        return peer;
    }
    // host() and port() dereference m_line, so they may only be called once ready() is true, which
    // the test checks before using them.
    bool ready() const { return m_line.has_value(); }
    QString failure() { return m_process.errorOutput(); }
    QString host() const { return test::PeerProcess::field(*m_line, QStringLiteral("host")); }
    quint16 port() const { return test::PeerProcess::field(*m_line, QStringLiteral("none")).toUShort(); }

private:
    ServerPeer()
    {
        // Waits up to 60 s for the script to print a line containing READY. That line is kept and
        // its fields are read later. When the start fails, m_line stays empty and ready() reports
        // it.
        m_line = m_process.start(test::systemPython(), { test::peerScript(QStringLiteral("rtsp_server.py")) },
                                 QStringLiteral("READY"), 60s);
    }
    test::PeerProcess m_process;
    std::optional<QString> m_line;
};

// One parameter row: the server mount path to request, and the codec that the session description
// must yield for it.
struct MountRow
{
    const char *mount;
    AudioFormat::Codec codec;
};

class ServerAudio : public test::PulsePlayback, public ::testing::WithParamInterface<MountRow>
{
protected:
    // Connects, sets up every section and plays; the audio format comes from the audio section.
    QCoro::Task<std::optional<AudioFormat>> open(RTSPClient *client)
    {
        co_await client->connect();
        const auto setup = co_await client->describeAndSetup();
        std::optional<AudioFormat> format;
        // Every track is set up, but only audio sections set the format and channel. With several
        // audio sections, the last one wins for both.
        for (const auto &track : setup.tracks) {
            if (track.media.type == SDPSession::Media::MediaType::audio) {
                format = AudioFormat::fromMedia(track.media);
                m_audioChannel = track.interleavedChannel;
            }
        }
        if (format) {
            m_player = LiveAudioPlayer::create(*format);
            // The handler is installed before play(), so no early packet is lost. It drops packets
            // on other interleaved channels and bytes that do not parse as RTP. It stamps the
            // first arrival once and every arrival as the latest, then feeds the player.
            client->setOnPacket([this](std::uint8_t channel, const QByteArray &bytes) {
                if (channel != m_audioChannel || !m_player)
                    return;
                if (auto packet = RTPPacket::parse(bytes)) {
                    if (!m_firstPacket)
                        m_firstPacket = Steady::now();
                    m_lastPacket = Steady::now();
                    m_player->feed(*packet);
                }
            });
        }
        // play() is sent even when no audio format was found; the caller then fails on the empty
        // result.
        co_await client->play();
        co_return format;
    }

    // Written by open() and by the packet handler. m_firstPacket stays empty until the first audio
    // packet arrives, which is what the test waits for.
    std::uint8_t m_audioChannel = 0;
    std::shared_ptr<LiveAudioPlayer> m_player;
    std::optional<Steady::time_point> m_firstPacket;
    Steady::time_point m_lastPacket;
};

TEST_P(ServerAudio, PlaysTheServersTone)
{
    if (!ServerPeer::instance().ready())
        FAIL() << "the GStreamer RTSP peer did not start: " << ServerPeer::instance().failure().toStdString();
    const auto row = GetParam();
    RTSPClient client(ServerPeer::instance().host(), ServerPeer::instance().port(), QString(), QString(),
                      QString::fromLatin1(row.mount), false, std::nullopt, 30s);
    const auto format = test::runTask(open(&client), 60s);
    ASSERT_TRUE(format) << "the audio section gave no playable format";
    EXPECT_EQ(format->codec(), row.codec);
    ASSERT_TRUE(m_player);

    // Allows up to 20 s for the first audio packet, then lets 2.5 s of playback run.
    ASSERT_TRUE(test::waitUntil([this] { return m_firstPacket.has_value(); }, 20s)) << "no audio packet came";
    test::spinFor(2500ms);
    // Clearing the handler stops further feeds. The m_lastPacket read next is therefore the time
    // of the very last feed, and nothing touches the player after this point.
    client.setOnPacket({});
    const auto lastFeed = m_lastPacket;
    client.close();
    // The 700 ms spin lets the player's backlog play out into the sink before recording stops.
    // This matches the 700 ms steady-latency bound below.
    test::spinFor(700ms);
    recorder.stop();

    const auto segments = recorder.soundSegments();
    ASSERT_FALSE(segments.empty()) << "nothing was heard";
    // Pitch and level come from the longest stretch of sound, because playback may break into
    // several stretches.
    const auto longest
        = *std::max_element(segments.begin(), segments.end(),
                            [](const auto &a, const auto &b) { return a.end - a.begin < b.end - b.begin; });
    // margin is 100 ms worth of recorded samples. The longest stretch must last over 1 s, and 100
    // ms is cut from each end so the onset and fade do not skew the measurement.
    const size_t margin = kRecordRate / 10;
    ASSERT_GT(longest.end - longest.begin, 10 * margin) << describe(segments, *m_firstPacket);
    const auto measured
        = test::measureTone(std::span(recorder.samples())
                                .subspan(longest.begin + margin, longest.end - longest.begin - 2 * margin),
                            kRecordRate);
    // Start latency runs from the first packet's arrival to the first recorded sound. Steady
    // latency runs from the last feed to the end of the last sound, which is how much was still
    // queued when feeding stopped.
    const double startLatency = msBetween(*m_firstPacket, recorder.timeOf(segments.front().begin));
    const double steadyLatency = msBetween(lastFeed, recorder.timeOf(segments.back().end));
    std::cout << "[ measured ] server " << row.mount << " (" << format->description().toStdString()
              << "): " << measured.frequency << " Hz, rms " << measured.rms << ", start latency "
              << startLatency << " ms, steady latency " << steadyLatency << " ms, " << segments.size()
              << " stretch(es), " << m_player->samples().skippedSamples() << " samples skipped, underruns "
              << m_player->samples().underruns() << ": " << describe(segments, *m_firstPacket) << "\n";
    RecordProperty("startLatencyMs", int(startLatency));
    RecordProperty("steadyLatencyMs", int(steadyLatency));

    EXPECT_NEAR(measured.frequency, 1000.0, 2.0);
    EXPECT_NEAR(measured.rms, kServerToneRms, 0.025);
    // The server sends its first packets in a burst, so the 150 ms may be there at once.
    EXPECT_LT(startLatency, 1000.0);
    // The backlog never exceeds 500 ms; the sink adds under 100 ms.
    EXPECT_LT(steadyLatency, 700.0);
}

// Each case is named by its mount, giving the case names h264pcmu, h264pcma and h264aac.
INSTANTIATE_TEST_SUITE_P(Mounts, ServerAudio,
                         ::testing::Values(MountRow { "h264pcmu", AudioFormat::Codec::muLaw },
                                           MountRow { "h264pcma", AudioFormat::Codec::aLaw },
                                           MountRow { "h264aac", AudioFormat::Codec::aac }),
                         [](const auto &info) { return std::string(info.param.mount); });

} // namespace
} // namespace daze

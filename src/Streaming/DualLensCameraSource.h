#pragma once

#include "Base/Clock.h"
#include "Media/LensCompositor.h"
#include "Model/CameraConfig.h"
#include "Streaming/CameraSource.h"
#include "Streaming/VideoCameraSource.h"

#include <array>
#include <memory>

namespace daze {

class CredentialStore;

// The live source of a camera with two lenses in one housing, each served as its own pair of
// RTSP streams at the camera's address. It runs one lens source per lens and joins their
// pictures side by side (first lens left, second right) into one stream of frames, so to the
// tile and the application model it is one source like any other.
//
// Both lenses are driven together (start, stop, stream choice) and then reconnect, stall and
// recover each on its own; the published status combines theirs. Sound and talk go through the
// first lens only: the second lens is never heard.
//
// Lives on the main thread like every source; the lenses deliver their pictures on their own
// decoding threads into the compositor, which composes on its own queue.
class DualLensCameraSource final : public VideoCameraSource
{
    Q_OBJECT

public:
    // The camera record (its own streams are the first lens), the second lens's stream paths,
    // the store of the camera's password (both lenses log in with it) and the stream both
    // lenses start on. Idle until start().
    DualLensCameraSource(CameraConfig config, LensStreams secondLens,
                         std::shared_ptr<CredentialStore> credentialStore, bool useSubStream,
                         QObject *parent = nullptr);
    // The same with the seams of both lens sources; the dependencies' clock (when set) also
    // times the second lens's takeover.
    DualLensCameraSource(CameraConfig config, LensStreams secondLens,
                         std::shared_ptr<CredentialStore> credentialStore, bool useSubStream,
                         CameraSource::Dependencies dependencies, QObject *parent = nullptr);
    // Over two given lens sources (index 0 the first lens), which it then owns; the clock
    // times the second lens's takeover.
    DualLensCameraSource(CameraConfig config, std::array<std::unique_ptr<VideoCameraSource>, 2> lenses,
                         bool useSubStream, Clock &clock = Clock::system(), QObject *parent = nullptr);
    ~DualLensCameraSource() override;

    // The second lens's record: the camera's, named "<name> (lens 2)" (so its log lines and
    // messages say which lens), reached directly over RTSP on the second lens's paths, with no
    // second lens of its own. Identifier, host, port, login, TLS and ONVIF port stay the
    // camera's, so it uses the same stored password and endpoint.
    static CameraConfig secondLensConfig(const CameraConfig &config, const LensStreams &secondLens);
    // The lenses' statuses as one: an error of either lens (the first lens's when both)
    // named by its 1-based number ("Lens 2: <its text>"); else live when both are live, idle
    // when both are idle, stalled when either is stalled, connecting otherwise.
    static SourceStatus combined(const SourceStatus &first, const SourceStatus &second);

    const CameraConfig &config() const { return m_config; }
    const LensStreams &secondLens() const { return m_secondLens; }
    // 0: the first lens, 1: the second.
    VideoCameraSource &lens(int index) const { return *m_lenses.at(index); }
    bool useSubStream() const { return m_useSubStream; }
    bool isListening() const { return m_listening; }

    void setFrameSink(FrameSink sink) override;
    std::optional<VideoFrame> latestFrame() const override;
    bool usesPlayoutBuffer() const override { return true; }
    void start() override;
    void stop() override;
    void setUseSubStream(bool useSubStream) override;
    void setListening(bool listening) override;
    QCoro::Task<std::shared_ptr<TalkChannel>> openTalk() override;

    // Waits until the compositions queued so far have run (tests and benchmarks).
    void waitForCompositions() { m_compositor->waitUntilIdle(); }

private:
    void followLenses();
    void updateStatus();
    void updateGeneration();
    void updateFirstLensValues();

    const CameraConfig m_config;
    const LensStreams m_secondLens;
    bool m_useSubStream;
    bool m_listening = false;
    // Shared with the lenses' frame sinks, which may still be delivering on a decoding thread
    // while the lenses go away; declared before the lenses so that they go first.
    std::shared_ptr<LensCompositor> m_compositor;
    std::array<std::unique_ptr<VideoCameraSource>, 2> m_lenses;
};

} // namespace daze

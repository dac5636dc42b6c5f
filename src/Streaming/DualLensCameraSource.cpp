#include "Streaming/DualLensCameraSource.h"

namespace daze {

namespace {

std::array<std::unique_ptr<VideoCameraSource>, 2>
makeLenses(const CameraConfig &config, const LensStreams &secondLens,
           const std::shared_ptr<CredentialStore> &credentialStore, bool useSubStream,
           const CameraSource::Dependencies &dependencies)
{
    return { std::make_unique<CameraSource>(config, credentialStore, useSubStream, dependencies),
             std::make_unique<CameraSource>(DualLensCameraSource::secondLensConfig(config, secondLens),
                                            credentialStore, useSubStream, dependencies) };
}

LensStreams secondLensOf(const CameraConfig &config)
{
    return config.secondLens.value_or(LensStreams {});
}

} // namespace

DualLensCameraSource::DualLensCameraSource(CameraConfig config, LensStreams secondLens,
                                           std::shared_ptr<CredentialStore> credentialStore,
                                           bool useSubStream, QObject *parent)
    : DualLensCameraSource(std::move(config), std::move(secondLens), std::move(credentialStore), useSubStream,
                           CameraSource::Dependencies {}, parent)
{ }

DualLensCameraSource::DualLensCameraSource(CameraConfig config, LensStreams secondLens,
                                           std::shared_ptr<CredentialStore> credentialStore,
                                           bool useSubStream, CameraSource::Dependencies dependencies,
                                           QObject *parent)
    : VideoCameraSource(parent)
    , m_config(std::move(config))
    , m_secondLens(std::move(secondLens))
    , m_useSubStream(useSubStream)
    , m_compositor(
          std::make_shared<LensCompositor>(dependencies.clock ? *dependencies.clock : Clock::system()))
    , m_lenses(makeLenses(m_config, m_secondLens, credentialStore, useSubStream, dependencies))
{
    followLenses();
}

DualLensCameraSource::DualLensCameraSource(CameraConfig config,
                                           std::array<std::unique_ptr<VideoCameraSource>, 2> lenses,
                                           bool useSubStream, Clock &clock, QObject *parent)
    : VideoCameraSource(parent)
    , m_config(std::move(config))
    , m_secondLens(secondLensOf(m_config))
    , m_useSubStream(useSubStream)
    , m_compositor(std::make_shared<LensCompositor>(clock))
    , m_lenses(std::move(lenses))
{
    Q_ASSERT(m_lenses[0] && m_lenses[1]);
    followLenses();
}

DualLensCameraSource::~DualLensCameraSource()
{
    // A composition still under way must not reach a tile that attached to this source.
    m_compositor->setOutput({});
}

void DualLensCameraSource::followLenses()
{
    // Bound once for the source's life: every lens picture goes to the compositor. The lenses'
    // own sinks are never replaced; the tile's sink goes on the compositor instead.
    for (int index = 0; index < 2; ++index) {
        m_lenses[index]->setFrameSink([compositor = m_compositor, index](const VideoFrame &frame) {
            compositor->submit(frame, index);
        });
        connect(m_lenses[index].get(), &VideoCameraSource::statusChanged, this,
                &DualLensCameraSource::updateStatus);
        connect(m_lenses[index].get(), &VideoCameraSource::connectionGenerationChanged, this,
                &DualLensCameraSource::updateGeneration);
    }
    connect(m_lenses[0].get(), &VideoCameraSource::audioFormatChanged, this,
            &DualLensCameraSource::updateFirstLensValues);
    connect(m_lenses[0].get(), &VideoCameraSource::canTalkChanged, this,
            &DualLensCameraSource::updateFirstLensValues);
    updateStatus();
    updateGeneration();
    updateFirstLensValues();
}

CameraConfig DualLensCameraSource::secondLensConfig(const CameraConfig &config, const LensStreams &secondLens)
{
    CameraConfig lens = config;
    lens.name = config.name + QStringLiteral(" (lens 2)");
    lens.transport = DirectRTSP { secondLens.mainPath, secondLens.subPath };
    lens.secondLens.reset();
    return lens;
}

SourceStatus DualLensCameraSource::combined(const SourceStatus &first, const SourceStatus &second)
{
    const std::array<const SourceStatus *, 2> lenses { &first, &second };
    for (int index = 0; index < 2; ++index)
        if (lenses[index]->isError())
            return SourceStatus::error(
                QStringLiteral("Lens %1: %2").arg(index + 1).arg(lenses[index]->errorText()));
    const auto all = [&](SourceStatus::Kind kind) { return first.kind() == kind && second.kind() == kind; };
    const auto any = [&](SourceStatus::Kind kind) { return first.kind() == kind || second.kind() == kind; };
    if (all(SourceStatus::Kind::live))
        return SourceStatus::live();
    if (all(SourceStatus::Kind::idle))
        return SourceStatus::idle();
    if (any(SourceStatus::Kind::stalled))
        return SourceStatus::stalled();
    return SourceStatus::connecting();
}

void DualLensCameraSource::updateStatus()
{
    setStatus(combined(m_lenses[0]->status(), m_lenses[1]->status()));
}

void DualLensCameraSource::updateGeneration()
{
    // The sum changes whenever either lens begins a new stream, which is what tells the tile
    // to start its timing afresh.
    setConnectionGeneration(m_lenses[0]->connectionGeneration() + m_lenses[1]->connectionGeneration());
}

void DualLensCameraSource::updateFirstLensValues()
{
    setAudioFormat(m_lenses[0]->audioFormat());
    setCanTalk(m_lenses[0]->canTalk());
}

void DualLensCameraSource::setFrameSink(FrameSink sink)
{
    m_compositor->setOutput(std::move(sink));
}

std::optional<VideoFrame> DualLensCameraSource::latestFrame() const
{
    return m_compositor->latest();
}

void DualLensCameraSource::start()
{
    for (auto &lens : m_lenses)
        lens->start();
}

void DualLensCameraSource::stop()
{
    for (auto &lens : m_lenses)
        lens->stop();
    m_compositor->reset();
}

void DualLensCameraSource::setUseSubStream(bool useSubStream)
{
    m_useSubStream = useSubStream;
    // Composites after the switch are made only of pictures of the new streams. Cleared before
    // and again after: a running lens that switches ends its old stream (and joins its decoder)
    // inside the call, so a last picture of the old stream may land in between.
    m_compositor->reset();
    for (auto &lens : m_lenses)
        lens->setUseSubStream(useSubStream);
    m_compositor->reset();
}

void DualLensCameraSource::setListening(bool listening)
{
    // Only the first lens is ever heard.
    m_listening = listening;
    m_lenses[0]->setListening(listening);
}

QCoro::Task<std::shared_ptr<TalkChannel>> DualLensCameraSource::openTalk()
{
    // The first lens's own task: no frame of ours outlives this call.
    return m_lenses[0]->openTalk();
}

} // namespace daze

#pragma once

#include "Streaming/NVRPlaybackChannelSource.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>

#include <functional>
#include <utility>

namespace daze {

// A recorder's playback engine for one day: the Foscam NVR, Reolink and Lumora NVR engines
// implement it. The playback model and screen drive it without knowing the recorder kind.
//
// A main-thread QObject. Every call is synchronous: it starts or stops the engine's own
// asynchronous work and returns at once; none returns a value or fails.
//
// Sources. The engine owns the source of each channel: the first channelSource() of a channel
// makes it (with the channel as its camera index) and later calls return the same object until
// removeChannelSource(); after that a new one is made. A removed source is first cut off from
// the engine's decoding and then deleted with deleteLater(), so a tile still painting it that
// turn is safe. The model and the tiles hold QPointers to sources, never ownership.
//
// Stop. After stop() the engine reports no position and feeds no source, however late its
// own work ends: a report into a model that already moved on would touch freed memory. It only
// closes what it had open; a stopped engine is not used again, and is destroyed afterwards.
//
// The model, right after PlaybackBackend::makeEngine(): setPlaybackRate(), setOnPositionChange(),
// pause() when it is not playing, channelSource() for each shown camera, setActiveChannels().
// Each later change of the camera selection, speed, play state or playhead becomes one call of
// setActiveChannels(), setPlaybackRate(), pause() or resume(), or seek(). Before it builds the
// engine of another day, and when the recorder is torn down, it calls stop().
class PlaybackEngine : public QObject
{
    Q_OBJECT

public:
    // Seconds since 1970-01-01 00:00:00 UTC.
    using PositionHandler = std::function<void(quint32 position)>;
    // The sentence of a failure the engine gave up on.
    using FailureHandler = std::function<void(const QString &text)>;

    // From this speed on the engines decode key frames only: a tile's decoder is one thread,
    // and at 16x a 25 fps recording is 400 pictures a second per tile (1,600 for four tiles),
    // beyond what one core decodes at 1080p. The pictures shown then lag the position by less
    // than one group of pictures.
    static constexpr double kKeyFramesOnlyFromRate = 16;

    explicit PlaybackEngine(QObject *parent = nullptr)
        : QObject(parent)
    { }
    ~PlaybackEngine() override = default;

    // 1. Called on the main thread each time the playing channels reach a new whole second;
    //    the model moves its playhead with it. Only ever set, never read back.
    virtual void setOnPositionChange(PositionHandler handler) = 0;
    // 2. The source showing this channel (never null); the same object until it is removed.
    virtual NVRPlaybackChannelSource *channelSource(int channel) = 0;
    // 3. Forgets the channel's source (nothing happens when there is none).
    virtual void removeChannelSource(int channel) = 0;
    // 4. From now on plays exactly these channels from the current position and stops the
    //    others (channels that keep playing may restart). At most four.
    virtual void setActiveChannels(QSet<int> channels) = 0;
    // 5. Ends all playback and network activity; nothing is reported or fed afterwards.
    virtual void stop() = 0;
    // 6. Every active channel continues from this time (within the engine's day).
    virtual void seek(QDateTime to) = 0;
    // 7. Holds every active channel at its position.
    virtual void pause() = 0;
    // 8. Continues from the held position.
    virtual void resume() = 0;
    // 9. The speed factor: 1, 2, 4, 8, 16 or 32; an engine may take the nearest its recorder
    //    supports.
    virtual void setPlaybackRate(double rate) = 0;
    // Called on the main thread when the engine stopped retrying a channel because retrying
    // cannot mend it (the recorder rejected the login, and would lock the account after a few
    // more tries); the model shows it with "Try Again". Engines that always retry never call
    // it. Never called after stop().
    virtual void setOnFailure(FailureHandler handler) { Q_UNUSED(handler) }
};

// The sources an engine keeps, one per channel, as PlaybackEngine describes: parented to the
// engine (so they go with it), the same object per channel until removed, removed ones deleted
// later. Engines embed one. Main thread.
class PlaybackChannelSources
{
public:
    explicit PlaybackChannelSources(QObject *owner)
        : m_owner(owner)
    { }

    // The channel's source, made on first use.
    NVRPlaybackChannelSource *obtain(int channel)
    {
        QPointer<NVRPlaybackChannelSource> &slot = m_sources[channel];
        if (!slot) {
            slot = new NVRPlaybackChannelSource(channel, m_owner);
            slot->setKeyFramesOnly(m_keyFramesOnly);
        }
        return slot;
    }

    // Every source, and those made later, decode key frames only (or every picture again).
    void setKeyFramesOnly(bool keyFramesOnly)
    {
        m_keyFramesOnly = keyFramesOnly;
        for (const QPointer<NVRPlaybackChannelSource> &source : std::as_const(m_sources)) {
            if (source)
                source->setKeyFramesOnly(keyFramesOnly);
        }
    }
    // Whether a speed calls for key frames only.
    static bool keyFramesOnlyAt(double rate) { return rate >= PlaybackEngine::kKeyFramesOnlyFromRate; }

    // The channel's source when there is one; nothing is made.
    NVRPlaybackChannelSource *find(int channel) const { return m_sources.value(channel); }

    // Forgets the channel's source and deletes it later; what it still decodes reaches no tile.
    // The engine stops feeding it first.
    void remove(int channel)
    {
        if (const QPointer<NVRPlaybackChannelSource> source = m_sources.take(channel)) {
            source->cutOffDecoding();
            source->deleteLater();
        }
    }

    // After an engine's stop nothing decoded from before it may reach a tile.
    void cutOffAll()
    {
        for (const QPointer<NVRPlaybackChannelSource> &source : std::as_const(m_sources)) {
            if (source)
                source->cutOffDecoding();
        }
    }

    const QHash<int, QPointer<NVRPlaybackChannelSource>> &all() const { return m_sources; }

private:
    QObject *m_owner;
    QHash<int, QPointer<NVRPlaybackChannelSource>> m_sources;
    bool m_keyFramesOnly = false;
};

} // namespace daze

#pragma once

#include "Streaming/PlaybackBackend.h"
#include "Streaming/PlaybackEngine.h"

#include <QDateTime>

#include <functional>
#include <memory>

namespace daze::test {

// What every playback engine must keep, checked on a real engine by each engine's tests (and on
// the fake by its own). Failures are reported as non-fatal test failures of the calling test.
//
//     PlaybackEngineConformance setup;
//     setup.makeEngine = [&] { return backend->makeEngine(dayStart, dayEnd, dayStart); };
//     setup.letItWork = [&](PlaybackEngine &) { clock.advance(2s); spinFor(100ms); };
//     checkPlaybackEngineConformance(setup);
struct PlaybackEngineConformance
{
    // A new engine of one day, not yet driven, whose recorder (or peer) is ready to play.
    std::function<std::unique_ptr<PlaybackEngine>()> makeEngine;
    // Gives the engine's own work time to happen (spin the event loop, advance a ManualClock,
    // let the peer send). While the engine plays, that work must report a position or touch a
    // source, so that its silence after stop() means something.
    std::function<void(PlaybackEngine &)> letItWork;
    // Two channels the recorder can show.
    int channel = 0;
    int otherChannel = 1;
};

// - channelSource() twice gives the same source, showing that channel; another channel another;
// - after removeChannelSource() a new source is made, the removed one is deleted later and the
//   other channel's source stays; removing a channel without a source does nothing;
// - at 16x and 32x every source, shown or made afterwards, decodes key frames only, and every
//   picture again at 1x to 8x;
// - after stop() no position is reported, no source changes status or generation and no frame
//   reaches a source's sink, however long the engine is left.
void checkPlaybackEngineConformance(const PlaybackEngineConformance &setup);

// For a backend whose prepare() succeeds: makeEngine() is null before prepare() and after
// teardown(), an engine in between.
void checkBackendMakesEnginesOnlyWhilePrepared(PlaybackBackend &backend, quint32 dayStart);

// For a backend whose recorder does not answer: prepare() throws, every query answers empty
// without throwing, makeEngine() is null; then teardown().
void checkUnreachableBackendAnswersEmpty(PlaybackBackend &backend, const CameraConfig &camera,
                                         quint32 dayStart);

} // namespace daze::test

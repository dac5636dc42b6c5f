/*
 * Contract checks that any PlaybackEngine or PlaybackBackend implementation can run through
 * GoogleTest as non-fatal failures. checkPlaybackEngineConformance runs three engine checks, each
 * on a fresh engine from setup.makeEngine(): source identity and removal, silence after stop(),
 * and the key-frame rule by playback rate. Every check stops and destroys its engine, then flushes
 * deferred deletes, so sources freed with deleteLater are gone before the next check. The two
 * backend checks cover makeEngine() around prepare() and teardown(), and the answers of an
 * unreachable recorder.
 */
#include "support/PlaybackConformance.h"

#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QPointer>

#include <atomic>

namespace daze::test {

namespace {

void deletePostponed()
{
    // Delivers deferred-delete events already posted, so the test thread can destroy such objects
    // without running an event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void checkSources(const PlaybackEngineConformance &setup)
{
    std::unique_ptr<PlaybackEngine> engine = setup.makeEngine();
    if (!engine) {
        ADD_FAILURE() << "makeEngine() gave no engine";
        return;
    }
    // Asking twice for the same channel must give the same object; the other channel must have its
    // own.
    NVRPlaybackChannelSource *first = engine->channelSource(setup.channel);
    NVRPlaybackChannelSource *again = engine->channelSource(setup.channel);
    NVRPlaybackChannelSource *other = engine->channelSource(setup.otherChannel);
    if (!first || !other) {
        ADD_FAILURE() << "channelSource() gave no source";
        return;
    }
    EXPECT_EQ(first, again) << "a second channelSource() of the same channel made a new source";
    EXPECT_EQ(first->cameraIndex(), setup.channel);
    EXPECT_NE(first, other) << "two channels share one source";
    EXPECT_EQ(other->cameraIndex(), setup.otherChannel);

    // A channel that never had a source: nothing happens.
    engine->removeChannelSource(setup.otherChannel + setup.channel + 1000);
    EXPECT_EQ(engine->channelSource(setup.channel), first);

    // A QPointer turns null only when the object is destroyed, so this catches a source that was
    // dropped but not deleted.
    const QPointer<NVRPlaybackChannelSource> removed = first;
    engine->removeChannelSource(setup.channel);
    NVRPlaybackChannelSource *replacement = engine->channelSource(setup.channel);
    EXPECT_NE(replacement, first) << "the removed source came back";
    EXPECT_EQ(replacement->cameraIndex(), setup.channel);
    EXPECT_EQ(engine->channelSource(setup.otherChannel), other) << "removing one channel changed another";
    deletePostponed();
    EXPECT_TRUE(waitUntil([&] { return removed.isNull(); }, 2s)) << "the removed source was never deleted";

    // The engine is stopped before it is destroyed, and other is still held until then, so the
    // check below covers deletion by the engine itself.
    engine->stop();
    const QPointer<NVRPlaybackChannelSource> kept = other;
    engine.reset();
    deletePostponed();
    EXPECT_TRUE(waitUntil([&] { return kept.isNull(); }, 5s)) << "a source outlived its engine";
}

void checkStop(const PlaybackEngineConformance &setup)
{
    std::unique_ptr<PlaybackEngine> engine = setup.makeEngine();
    if (!engine) {
        ADD_FAILURE() << "makeEngine() gave no engine";
        return;
    }
    // Counters outlive the engine: a late report must land somewhere harmless.
    auto positions = std::make_shared<int>(0);
    auto frames = std::make_shared<std::atomic<int>>(0);
    // This counter lives on the stack; the observer below ends its connections at return, so no
    // late signal can reach it.
    int sourceChanges = 0;

    engine->setPlaybackRate(1);
    engine->setOnPositionChange([positions](quint32) { ++*positions; });
    QPointer<NVRPlaybackChannelSource> source = engine->channelSource(setup.channel);
    source->setFrameSink([frames](const VideoFrame &) { ++*frames; });
    QObject observer;
    QObject::connect(source, &VideoCameraSource::statusChanged, &observer, [&] { ++sourceChanges; });
    QObject::connect(source, &VideoCameraSource::connectionGenerationChanged, &observer,
                     [&] { ++sourceChanges; });
    engine->setActiveChannels({ setup.channel });
    engine->resume();
    setup.letItWork(*engine);
    // Any one kind of activity is enough to make the later silence meaningful.
    EXPECT_TRUE(*positions > 0 || *frames > 0 || sourceChanges > 0)
        << "the engine did nothing while it played, so its silence after stop() proves nothing";

    engine->stop();
    // The snapshot is taken right after stop(); the second letItWork() gives the engine the same
    // chance to act as before.
    const int positionsAtStop = *positions;
    const int framesAtStop = *frames;
    const int changesAtStop = sourceChanges;
    setup.letItWork(*engine);
    EXPECT_EQ(*positions, positionsAtStop) << "a position was reported after stop()";
    // The frame counter is atomic, so it can be bumped from whichever thread feeds frames.
    EXPECT_EQ(frames->load(), framesAtStop) << "a frame was fed after stop()";
    EXPECT_EQ(sourceChanges, changesAtStop) << "a source was touched after stop()";

    engine.reset();
    deletePostponed();
}

// Above the speed at which every picture of four tiles can be decoded, key frames only: the
// sources shown already and those made afterwards, and every picture again below it.
void checkKeyFrameRule(const PlaybackEngineConformance &setup)
{
    std::unique_ptr<PlaybackEngine> engine = setup.makeEngine();
    if (!engine) {
        ADD_FAILURE() << "makeEngine() gave no engine";
        return;
    }
    NVRPlaybackChannelSource *shown = engine->channelSource(setup.channel);
    // The threshold lies between 8x and 16x. The order crosses it in both directions (32 to 1, 1
    // to 16, 16 to 8) and finally returns to 32.
    const struct
    {
        double rate;
        bool keyFramesOnly;
    } rows[] = { { 32, true }, { 1, false }, { 16, true }, { 8, false },
                 { 2, false }, { 4, false }, { 32, true } };
    for (const auto &row : rows) {
        engine->setPlaybackRate(row.rate);
        // Recreating the other channel every row makes its source after the rate was set, while
        // shown keeps the source made before any rate.
        engine->removeChannelSource(setup.otherChannel);
        NVRPlaybackChannelSource *made = engine->channelSource(setup.otherChannel);
        const char *fault = row.keyFramesOnly ? "decodes every picture" : "decodes key frames only";
        EXPECT_EQ(shown->keyFramesOnly(), row.keyFramesOnly)
            << "a shown source " << fault << " at " << row.rate << "x";
        EXPECT_EQ(made->keyFramesOnly(), row.keyFramesOnly)
            << "a source made afterwards " << fault << " at " << row.rate << "x";
    }
    engine->stop();
    engine.reset();
    deletePostponed();
}

} // namespace

void checkPlaybackEngineConformance(const PlaybackEngineConformance &setup)
{
    checkSources(setup);
    checkStop(setup);
    checkKeyFrameRule(setup);
}

// An engine must appear only between a successful prepare() and teardown(); if prepare() throws,
// the backend is torn down and the check ends.
void checkBackendMakesEnginesOnlyWhilePrepared(PlaybackBackend &backend, quint32 dayStart)
{
    const quint32 dayEnd = playbackDayEnd(dayStart);
    EXPECT_EQ(backend.makeEngine(dayStart, dayEnd, dayStart), nullptr) << "an engine before prepare()";
    try {
        runTask(backend.prepare());
    } catch (const std::exception &error) {
        ADD_FAILURE() << "prepare() failed: " << error.what();
        backend.teardown();
        return;
    }
    std::unique_ptr<PlaybackEngine> engine = backend.makeEngine(dayStart, dayEnd, dayStart);
    EXPECT_NE(engine, nullptr) << "no engine after a successful prepare()";
    // The engine is stopped before it is released, as in the engine checks.
    if (engine)
        engine->stop();
    engine.reset();
    backend.teardown();
    EXPECT_EQ(backend.makeEngine(dayStart, dayEnd, dayStart), nullptr) << "an engine after teardown()";
    deletePostponed();
}

void checkUnreachableBackendAnswersEmpty(PlaybackBackend &backend, const CameraConfig &camera,
                                         quint32 dayStart)
{
    const quint32 dayEnd = playbackDayEnd(dayStart);
    bool prepareThrew = false;
    // A hang surfaces as TaskTimeout and leaves prepareThrew false, so it fails both here and at
    // the expectation below.
    try {
        runTask(backend.prepare());
    } catch (const TaskTimeout &) {
        ADD_FAILURE() << "prepare() did not end";
    } catch (...) {
        prepareThrew = true;
    }
    EXPECT_TRUE(prepareThrew) << "prepare() of an unreachable recorder succeeded";

    // The year and month of dayStart are taken in UTC, matching the zone passed to
    // recordingDays().
    const QDateTime day = QDateTime::fromSecsSinceEpoch(dayStart, QTimeZone::utc());
    try {
        EXPECT_TRUE(runTask(backend.recordingDays(day.date().year(), day.date().month(), QTimeZone::utc()))
                        .isEmpty());
        EXPECT_TRUE(runTask(backend.segments(camera, dayStart, dayEnd)).isEmpty());
        EXPECT_TRUE(runTask(backend.events(camera, dayStart, dayEnd)).isEmpty());
        // The event claims a snapshot, so a reachable recorder would have to fetch one; it is
        // passed with no cancellation.
        PlaybackEvent event;
        event.start = dayStart;
        event.id = 1;
        event.hasSnapshot = true;
        EXPECT_EQ(runTask(backend.snapshot(camera, event, nullptr)), std::nullopt);
    } catch (const std::exception &error) {
        ADD_FAILURE() << "a query other than prepare() threw: " << error.what();
    }
    // Since prepare() failed, no engine may be made.
    EXPECT_EQ(backend.makeEngine(dayStart, dayEnd, dayStart), nullptr) << "an engine without a connection";
    backend.teardown();
}

} // namespace daze::test

/*
 * Keeps process-wide counts of audio players and microphones, changed only by tasks on one serial
 * queue. Increments wait until the change is made: playerStarted() and counts() block on sync(),
 * while microphoneOpened() awaits a future that the queued task finishes. Decrements are queued
 * without waiting. The state is leaked on purpose, so it stays valid during static teardown.
 */
#include "Media/Audio/AudioSession.h"

#include "Base/SerialQueue.h"

#include <QFuture>
#include <QPromise>

#include <QCoroFuture>

#include <memory>

namespace daze {

namespace {

struct SessionState
{
    SerialQueue queue { "com.lumora.daze.audio-session" };
    AudioSession::Counts counts; // touched only on `queue`
};

SessionState &session()
{
    // Never destroyed: players and microphones may count themselves out while the process
    // is tearing down its statics.
    static auto *state = new SessionState;
    return *state;
}

} // namespace

void AudioSession::playerStarted()
{
    auto &state = session();
    // Already on the queue: the count is changed in place instead of being queued and then waited
    // for from inside the queue.
    if (state.queue.isCurrent()) {
        ++state.counts.players;
        return;
    }
    state.queue.async([&state] { ++state.counts.players; });
    state.queue.sync();
}

void AudioSession::playerStopped()
{
    auto &state = session();
    state.queue.async([&state] { --state.counts.players; });
}

QCoro::Task<> AudioSession::microphoneOpened()
{
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> done = promise->future();
    promise->start();
    auto &state = session();
    state.queue.async([&state, promise] {
        ++state.counts.microphones;
        promise->finish();
    });
    co_await done;
}

void AudioSession::microphoneClosed()
{
    auto &state = session();
    state.queue.async([&state] { --state.counts.microphones; });
}

AudioSession::Counts AudioSession::counts()
{
    auto &state = session();
    Counts result;
    // `result` is captured by reference, which is valid only because sync() below returns after
    // the queued task has run.
    state.queue.async([&state, &result] { result = state.counts; });
    state.queue.sync();
    return result;
}

} // namespace daze

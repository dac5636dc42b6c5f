#include "Media/Audio/PulseTeardown.h"

#include "support/RunTask.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>

// Qt's engines close a PulseAudio connection by disconnecting its context from the main thread,
// without the loop's lock, then stopping the loop. Here the same calls in the same order, looked
// up as a library finds them.
extern "C" {
struct pa_threaded_mainloop;
struct pa_mainloop_api;
struct pa_context;
}

namespace daze {
namespace {

template<typename Function>
Function pulse(const char *name)
{
    auto *function = reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
    EXPECT_NE(function, nullptr) << name;
    return function;
}

TEST(PulseTeardown, DisconnectingAContextFromOutsideEndsItsLoopsThreadFirst_AndQtsOrderOfTeardownStillRuns)
{
    ASSERT_TRUE(pulseTeardownGuarded());

    const auto newLoop = pulse<pa_threaded_mainloop *(*)()>("pa_threaded_mainloop_new");
    const auto start = pulse<int (*)(pa_threaded_mainloop *)>("pa_threaded_mainloop_start");
    const auto lock = pulse<void (*)(pa_threaded_mainloop *)>("pa_threaded_mainloop_lock");
    const auto unlock = pulse<void (*)(pa_threaded_mainloop *)>("pa_threaded_mainloop_unlock");
    const auto api = pulse<pa_mainloop_api *(*)(pa_threaded_mainloop *)>("pa_threaded_mainloop_get_api");
    const auto once
        = pulse<void (*)(pa_threaded_mainloop *, void (*)(pa_threaded_mainloop *, void *), void *)>(
            "pa_threaded_mainloop_once_unlocked");
    const auto stop = pulse<void (*)(pa_threaded_mainloop *)>("pa_threaded_mainloop_stop");
    const auto freeLoop = pulse<void (*)(pa_threaded_mainloop *)>("pa_threaded_mainloop_free");
    const auto newContext = pulse<pa_context *(*)(pa_mainloop_api *, const char *)>("pa_context_new");
    const auto disconnect = pulse<void (*)(pa_context *)>("pa_context_disconnect");
    const auto unref = pulse<void (*)(pa_context *)>("pa_context_unref");

    // Two loops, so that one context's disconnect is seen to end its own loop's thread and no
    // other; each thread is known by its task in /proc.
    struct Loop
    {
        pa_threaded_mainloop *loop = nullptr;
        pa_context *context = nullptr;
        std::atomic<pid_t> thread { 0 };
        QString task() const { return QStringLiteral("/proc/self/task/%1").arg(thread.load()); }
    } loops[2];
    for (Loop &each : loops) {
        each.loop = newLoop();
        ASSERT_NE(each.loop, nullptr);
        ASSERT_EQ(start(each.loop), 0);
        lock(each.loop);
        each.context = newContext(api(each.loop), "teardown test");
        once(
            each.loop,
            [](pa_threaded_mainloop *, void *loop) { static_cast<Loop *>(loop)->thread = gettid(); }, &each);
        unlock(each.loop);
        ASSERT_NE(each.context, nullptr);
        ASSERT_TRUE(test::waitUntil([&] { return each.thread != 0; }));
    }

    disconnect(loops[0].context);
    EXPECT_TRUE(test::waitUntil([&] { return !QFileInfo::exists(loops[0].task()); }))
        << "the loop's thread still runs after its context was disconnected";
    EXPECT_TRUE(QFileInfo::exists(loops[1].task())) << "a disconnect ended another context's loop";

    disconnect(loops[1].context);
    for (Loop &each : loops) {
        unref(each.context);
        stop(each.loop);
        freeLoop(each.loop);
    }
    EXPECT_TRUE(test::waitUntil([&] { return !QFileInfo::exists(loops[1].task()); }));
}

} // namespace
} // namespace daze

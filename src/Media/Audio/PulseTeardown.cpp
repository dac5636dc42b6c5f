#include "Media/Audio/PulseTeardown.h"

#include "Base/Log.h"

#include <dlfcn.h>

#include <mutex>
#include <unordered_map>

// Qt 6.4's PulseAudio engines (one behind the device list, one behind the sinks and sources)
// close their server connection, at the process's exit or once the server is lost, by calling
// pa_context_disconnect and pa_context_unref without their loop's lock while the loop's own
// thread still runs, and stop that thread only afterwards. A wake-up of the thread in between (a
// server event, a reply) lets two threads edit the loop's event lists at once, and libpulse
// aborts the process ("Assertion 'm->io_events_please_scan == 0' failed"). The engine means to
// stop the thread anyway, so the disconnect below stops it first and the teardown runs on one
// thread. These definitions take the place of libpulse's for every library in the process (the
// program's own symbols come first); each hands on to libpulse's own.
//
// Only a disconnect from outside the loop's thread stops it, and it must not hold the loop's lock
// (the thread could not finish); Qt 6.4's two calls hold none, and nothing else here calls it.

extern "C" {
struct pa_threaded_mainloop;
struct pa_mainloop_api;
struct pa_context;
}

namespace {

template<typename Function>
Function libpulse(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Which threaded loop each context runs on, learnt as Qt makes them. Never destroyed: the
// engines go while the process tears down its statics.
struct Loops
{
    std::mutex mutex;
    std::unordered_map<const pa_mainloop_api *, pa_threaded_mainloop *> byAPI;
    std::unordered_map<const pa_context *, pa_threaded_mainloop *> byContext;
};

Loops &loops()
{
    static auto *known = new Loops;
    return *known;
}

} // namespace

extern "C" {

pa_mainloop_api *pa_threaded_mainloop_get_api(pa_threaded_mainloop *loop)
{
    static const auto next
        = libpulse<pa_mainloop_api *(*)(pa_threaded_mainloop *)>("pa_threaded_mainloop_get_api");
    pa_mainloop_api *api = next(loop);
    std::lock_guard lock(loops().mutex);
    loops().byAPI[api] = loop;
    return api;
}

pa_context *pa_context_new(pa_mainloop_api *api, const char *name)
{
    static const auto next = libpulse<pa_context *(*)(pa_mainloop_api *, const char *)>("pa_context_new");
    pa_context *context = next(api, name);
    if (context) {
        std::lock_guard lock(loops().mutex);
        if (const auto loop = loops().byAPI.find(api); loop != loops().byAPI.end())
            loops().byContext[context] = loop->second;
    }
    return context;
}

void pa_context_disconnect(pa_context *context)
{
    static const auto next = libpulse<void (*)(pa_context *)>("pa_context_disconnect");
    static const auto inThread = libpulse<int (*)(pa_threaded_mainloop *)>("pa_threaded_mainloop_in_thread");
    static const auto stop = libpulse<void (*)(pa_threaded_mainloop *)>("pa_threaded_mainloop_stop");
    pa_threaded_mainloop *loop = nullptr;
    {
        std::lock_guard lock(loops().mutex);
        if (const auto found = loops().byContext.find(context); found != loops().byContext.end()) {
            loop = found->second;
            loops().byContext.erase(found);
        }
    }
    if (loop && !inThread(loop))
        stop(loop); // returns at once for a loop already stopped
    next(context);
}

void pa_threaded_mainloop_free(pa_threaded_mainloop *loop)
{
    static const auto next = libpulse<void (*)(pa_threaded_mainloop *)>("pa_threaded_mainloop_free");
    {
        std::lock_guard lock(loops().mutex);
        std::erase_if(loops().byAPI, [loop](const auto &entry) { return entry.second == loop; });
        std::erase_if(loops().byContext, [loop](const auto &entry) { return entry.second == loop; });
    }
    next(loop);
}

} // extern "C"

namespace daze {

bool pulseTeardownGuarded()
{
    return dlsym(RTLD_DEFAULT, "pa_context_disconnect") == reinterpret_cast<void *>(&pa_context_disconnect);
}

void warnIfPulseTeardownUnguarded()
{
    static const bool guarded = [] {
        const bool result = pulseTeardownGuarded();
        if (!result)
            qCWarning(logAudio, "PulseAudio's teardown is not guarded in this program: it may abort at exit");
        return result;
    }();
    Q_UNUSED(guarded);
}

} // namespace daze

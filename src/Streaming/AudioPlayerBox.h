#pragma once

#include <memory>
#include <mutex>

namespace daze {

class LiveAudioPlayer;

// The source's current live audio player. The main thread puts one in or takes it out; the
// packet-receiving thread hands each audio payload to whatever player is current. The receive
// thread never holds its own reference to the player: it works on it through withCurrent(),
// under the lock, so the last reference always drops on the main thread that replaced it and
// the player is never torn down on a network thread or while a payload is being handed over.
class AudioPlayerBox
{
public:
    // Main thread: installs `player` (or none) and returns the one it replaces, for the caller
    // to stop and release.
    std::shared_ptr<LiveAudioPlayer> replace(std::shared_ptr<LiveAudioPlayer> player)
    {
        std::lock_guard guard(m_lock);
        m_stored.swap(player);
        return player;
    }

    std::shared_ptr<LiveAudioPlayer> take() { return replace(nullptr); }

    bool isEmpty() const
    {
        std::lock_guard guard(m_lock);
        return !m_stored;
    }

    // Any thread: calls work(LiveAudioPlayer &) with the current player under the lock and
    // returns true, or returns false when there is none. `work` must only hand data over (the
    // player queues it); it must not call back into this box.
    template<typename Work>
    bool withCurrent(Work &&work) const
    {
        std::lock_guard guard(m_lock);
        if (!m_stored)
            return false;
        std::forward<Work>(work)(*m_stored);
        return true;
    }

private:
    mutable std::mutex m_lock;
    std::shared_ptr<LiveAudioPlayer> m_stored;
};

} // namespace daze

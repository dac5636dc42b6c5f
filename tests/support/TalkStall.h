#pragma once

// Talk channels against a peer that has stopped reading: how much a channel takes before a send
// fails for want of progress, and that failure.

#include "Model/TalkChannel.h"
#include "support/TestClocks.h"

#include <QCoroTask>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace daze::test {

struct SendOutcome
{
    bool done = false;
    std::exception_ptr error;
};

inline QCoro::Task<> trackSend(QCoro::Task<> sending, std::shared_ptr<SendOutcome> out)
{
    try {
        co_await std::move(sending);
    } catch (...) {
        out->error = std::current_exception();
    }
    out->done = true;
}

struct Stall
{
    int taken = 0; // chunks the channel took
    std::exception_ptr error; // the failure of the send that could hand nothing over
    double waited = 0; // virtual seconds that send waited
    bool failed() const { return bool(error); }
};

// Offers chunk after chunk, at most `most`, until a send fails. A send the system takes at once
// returns without waiting; one that has to wait is let run on `clock` until it ends: taken when
// the network took it after all, the stall when it failed.
inline Stall sendUntilStalled(TalkChannel &channel, VirtualClock &clock, int most,
                              const std::function<std::vector<std::int16_t>(int)> &chunk)
{
    Stall stall;
    for (; stall.taken < most; ++stall.taken) {
        auto out = std::make_shared<SendOutcome>();
        const double since = clock.seconds();
        trackSend(channel.send(chunk(stall.taken)), out);
        if (!out->done && !clock.runUntil([&] { return out->done; }, 60))
            return stall; // neither taken nor failed within a virtual minute
        if (out->error) {
            stall.error = out->error;
            stall.waited = clock.seconds() - since;
            return stall;
        }
    }
    return stall;
}

} // namespace daze::test

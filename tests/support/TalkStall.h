#pragma once

// Talk channels against a peer that has stopped reading: how much a channel takes before a send
// has to wait for the network, and that send itself.

#include "Model/TalkChannel.h"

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

// The chunks a channel took at once, and the send that did not finish at once (none when every
// chunk offered was taken).
struct StalledSend
{
    int taken = 0;
    std::shared_ptr<SendOutcome> waiting;
};

// Offers chunk after chunk until one is not taken at once: a send whose bytes the operating
// system takes returns without waiting, so the first that waits is the one the peer holds up.
inline StalledSend offerUntilStalled(TalkChannel &channel, int most,
                                     const std::function<std::vector<std::int16_t>(int)> &chunk)
{
    StalledSend result;
    for (; result.taken < most; ++result.taken) {
        auto out = std::make_shared<SendOutcome>();
        trackSend(channel.send(chunk(result.taken)), out);
        if (!out->done || out->error) {
            result.waiting = out;
            break;
        }
    }
    return result;
}

} // namespace daze::test

#pragma once

// A simulator steered and read over its HTTP control address. Its answers get 30 s, not a
// device's 4 s: a loaded machine can slow them well past that, and a late answer there is test
// plumbing, not the client's fault.

#include "Model/JsonCoding.h"
#include "Net/HTTPFetching.h"
#include "support/RunTask.h"

#include <nlohmann/json.hpp>

#include <QUrl>

#include <chrono>

namespace daze::test {

inline HTTPRequest peerControlRequest(const QUrl &address)
{
    HTTPRequest request(address);
    request.timeout = std::chrono::seconds(30);
    return request;
}

// Sends the settings to the simulator.
inline void postToPeer(HTTPFetching &fetcher, const QUrl &address, const Json &settings)
{
    HTTPRequest request = peerControlRequest(address);
    request.method = "POST";
    request.body = serializeJson(settings);
    runTask(fetcher.send(request));
}

// What the simulator reports of itself.
inline Json peerState(HTTPFetching &fetcher, const QUrl &address)
{
    return parseJson(runTask(fetcher.send(peerControlRequest(address))));
}

} // namespace daze::test

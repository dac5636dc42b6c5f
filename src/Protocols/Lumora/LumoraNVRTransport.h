#pragma once

#include "Net/HTTPFetching.h"

#include <QString>

#include <QCoroTask>

#include <memory>
#include <optional>

namespace daze {

class Cancellation;

// The text lines of one streamed HTTP answer (Server-Sent Events), read as they arrive.
// Dropping the stream ends its download.
class LumoraLineStream
{
public:
    virtual ~LumoraLineStream() = default;
    // The next line, without its line end; nothing once the server ended the answer normally
    // (bytes after the last line end are lost). A broken stream throws LumoraNVRError (never
    // certificateChanged: that is decided before the head). Awaited by one consumer at a time,
    // which keeps the stream alive while it waits.
    virtual QCoro::Task<std::optional<QString>> next() = 0;
    // Ends the download: a pending or later next() fails at once instead of waiting for bytes.
    virtual void cancel() { }
};

// A streamed answer as soon as its head arrived: the status (0 when it was not HTTP) and the
// lines to come.
struct LumoraLines
{
    int status = 0;
    std::unique_ptr<LumoraLineStream> stream;
};

// How the Lumora NVR client reaches its server: PinnedHTTPSTransport, or a fake in tests.
// Failures before an answer's head are LumoraNVRError (certificateChanged, unreachable);
// any HTTP status, 4xx and 5xx included, is an answer.
class LumoraNVRTransport
{
public:
    virtual ~LumoraNVRTransport() = default;
    // One request, its whole body and status.
    virtual QCoro::Task<HTTPResponse> send(HTTPRequest request) = 0;
    // One request whose answer is read line by line; returns at the head. Cancelling
    // `cancellation` (when given) abandons the request at once, also before its head came: the
    // call then fails with unreachable("cancelled"), and a stream handed out ends as by cancel().
    virtual QCoro::Task<LumoraLines> lines(HTTPRequest request,
                                           std::shared_ptr<const Cancellation> cancellation = nullptr)
        = 0;
};

} // namespace daze

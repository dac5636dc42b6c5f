/*
 * Stands in for the Lumora transport in tests. Both send and lines record into requests, which
 * header and hasHeader search with names compared case-insensitively. send takes queued answers
 * front first and throws a queued LumoraNVRError rather than returning it; lines takes nothing
 * from the queue and yields an empty LumoraLines.
 */
#pragma once

#include "Protocols/Lumora/LumoraNVRError.h"
#include "Protocols/Lumora/LumoraNVRTransport.h"

#include <QList>

#include <deque>
#include <variant>

namespace daze::test {

// Records every request and answers from a queue: a response, or a failure to throw. With the
// queue empty it answers 200 and "{}".
class LumoraFakeTransport : public LumoraNVRTransport
{
public:
    std::deque<std::variant<HTTPResponse, LumoraNVRError>> answers;
    QList<HTTPRequest> requests;

    void answer(int status, QByteArray body)
    {
        // HTTPResponse is built body first, then status.
        answers.emplace_back(HTTPResponse { std::move(body), status });
    }

    QCoro::Task<HTTPResponse> send(HTTPRequest request) override
    {
        requests.append(request);
        if (answers.empty())
            co_return HTTPResponse { "{}", 200 };
        auto next = std::move(answers.front());
        answers.pop_front();
        if (auto *failure = std::get_if<LumoraNVRError>(&next))
            throw *failure;
        co_return std::get<HTTPResponse>(next);
    }

    QCoro::Task<LumoraLines> lines(HTTPRequest request, std::shared_ptr<const Cancellation>) override
    {
        requests.append(request);
        co_return LumoraLines {};
    }

    // Returns the first matching header's value, or an empty array; index must name a recorded
    // request.
    QByteArray header(qsizetype index, const QByteArray &name) const
    {
        for (const auto &[key, value] : requests.at(index).headers) {
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        }
        return {};
    }
    bool hasHeader(qsizetype index, const QByteArray &name) const
    {
        for (const auto &header : requests.at(index).headers) {
            if (header.first.compare(name, Qt::CaseInsensitive) == 0)
                return true;
        }
        return false;
    }
};

} // namespace daze::test

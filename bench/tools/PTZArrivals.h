#pragma once

// When camera-control requests reached a camera simulator, for the PTZ benchmarks.
//
// The simulators stamp each command's arrival on CLOCK_MONOTONIC (their "arrivals" in the
// state GET /control answers), so a latency is the simulator's stamp minus a send time taken
// here on the same clock.

#include "Model/JsonCoding.h"
#include "Net/HTTPFetching.h"
#include "Verdict.h"
#include "support/RunTask.h"

#include <QElapsedTimer>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace daze::bench {

inline qint64 monotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto at = std::size_t(std::min<double>(values.size() - 1, p * double(values.size() - 1) + 0.5));
    return values[at];
}

// A simulator's steering address (POST /control) and its state (GET /control).
class SimulatorControl
{
public:
    SimulatorControl(HTTPFetching &fetcher, quint16 port)
        : m_fetcher(fetcher)
        , m_port(port)
    { }
    void control(const Json &settings)
    {
        HTTPRequest request(address());
        request.method = "POST";
        request.body = serializeJson(settings);
        test::runTask(m_fetcher.send(request));
    }
    Json state() { return parseJson(test::runTask(m_fetcher.send(address()))); }

private:
    QUrl address() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/control").arg(m_port)); }
    HTTPFetching &m_fetcher;
    quint16 m_port;
};

// The arrival (ns, CLOCK_MONOTONIC) of the first request of `command` at or after `since`,
// asking the simulator again until `patience` has passed: a request the client holds back on
// purpose (a key's release waits out its repeat grace) arrives after the call that made it
// has returned, and an earlier arrival of the same command must never stand in for it. None
// when no such request came.
inline std::optional<qint64> arrivalOf(SimulatorControl &simulator, const std::string &command, qint64 since,
                                       std::chrono::milliseconds patience = std::chrono::seconds(1))
{
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        const Json state = simulator.state();
        for (const Json &entry : state["arrivals"]) {
            if (entry[0] == command && entry[1].get<qint64>() >= since)
                return entry[1].get<qint64>();
        }
        if (waited.elapsed() > patience.count())
            return std::nullopt;
        // Asked again a little later, the event loop running meanwhile (it sends what is held).
        const qint64 again = waited.elapsed() + 2;
        test::waitUntil([&] { return waited.elapsed() >= again; }, patience);
    }
}

// The milliseconds from each send to its request's arrival, and how many never arrived.
struct Samples
{
    std::vector<double> ms;
    int lost = 0;

    void add(SimulatorControl &simulator, const std::string &command, qint64 sent)
    {
        if (const auto at = arrivalOf(simulator, command, sent))
            ms.push_back(double(*at - sent) / 1e6);
        else
            ++lost;
    }
};

// Prints the figure, or fails its case when a request never arrived or there was none.
inline bool report(const char *name, const Samples &samples)
{
    if (samples.lost > 0 || samples.ms.empty()) {
        verdict().fail(name,
                       samples.ms.empty() && !samples.lost ? std::string("no samples")
                                                           : std::to_string(samples.lost) + " of "
                               + std::to_string(samples.lost + samples.ms.size())
                               + " requests never reached the camera");
        return false;
    }
    std::printf("%-34s p50 %7.3f ms  p95 %7.3f ms  (n=%zu)\n", name, percentile(samples.ms, 0.5),
                percentile(samples.ms, 0.95), samples.ms.size());
    return true;
}

} // namespace daze::bench

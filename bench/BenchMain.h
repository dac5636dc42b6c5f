#pragma once

// Google Benchmark's main under the exit-status scheme of every benchmark here (see
// bench/tools/Verdict.h): 0 measured, 2 bad command-line use, 3 could not measure. A run that
// ended with an error (SkipWithError: rows lost, a peer missing) prints one line
// "FAILED: <benchmark>: <message>" on standard output, so its time is never read as a figure.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace daze::bench {

class FailureReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs)
            if (run.error_occurred && m_seen.insert(run.benchmark_name()).second)
                m_failures.push_back(run.benchmark_name() + ": " + run.error_message);
        ConsoleReporter::ReportRuns(runs);
    }
    const std::vector<std::string> &failures() const { return m_failures; }

private:
    std::set<std::string> m_seen;
    std::vector<std::string> m_failures;
};

// Runs what the command line chose; 0, or 3 after a FAILED line per errored benchmark.
inline int runSpecifiedBenchmarks()
{
    FailureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::fflush(stdout);
    for (const std::string &failure : reporter.failures())
        std::printf("FAILED: %s\n", failure.c_str());
    std::fflush(stdout);
    return reporter.failures().empty() ? 0 : 3;
}

// Initialises the library from the command line; false after an option it does not know.
inline bool initialize(int *argc, char **argv)
{
    benchmark::Initialize(argc, argv);
    return !benchmark::ReportUnrecognizedArguments(*argc, argv);
}

// The case could not be set up: its FAILED line, and the status to end with.
inline int failed(const char *what, const char *why)
{
    std::printf("FAILED: %s: %s\n", what, why);
    std::fflush(stdout);
    return 3;
}

} // namespace daze::bench

#define DAZE_BENCHMARK_MAIN()                                                                                \
    int main(int argc, char **argv)                                                                          \
    {                                                                                                        \
        if (!daze::bench::initialize(&argc, argv))                                                           \
            return 2;                                                                                        \
        const int status = daze::bench::runSpecifiedBenchmarks();                                            \
        benchmark::Shutdown();                                                                               \
        return status;                                                                                       \
    }

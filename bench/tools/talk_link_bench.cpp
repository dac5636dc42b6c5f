// Talk across a slow link, for each kind of talk peer (Foscam direct, Foscam NVR, Reolink, Lumora
// NVR) at each round trip: a microphone that makes its chunks in real time (a 1 kHz tone), each
// stamped as it is made, through the talk controller to the simulator, which stamps each
// chunk's arrival on the system's monotonic clock, across tests/peers/delay_line.py (two network
// namespaces and TUN devices; every packet held half the round trip each way).
//
// Per kind and round trip:
// - chunks the peer got per second against chunks the microphone made per second, and how many
//   never arrived (goal: none, up to 300 ms);
// - capture → peer delay, p50 and p95 (goal: p95 <= round trip + 150 ms);
// - a peer that stops reading (receive buffer --receive-buffer): from its last read to the talk's
//   end with its error (goal: <= 5 s).
//
// Usage: talk_link_bench [--seconds S] [--round-trips MS,...] [--kinds K,...] [--receive-buffer B]
//   (defaults 30 s; 0,150,300; all kinds; 16384). Needs root: started outside the line, it runs
//   itself again behind it.
// Exit status: 0 every goal met, 1 a goal missed, 3 a case could not be measured ("FAILED: case:
// reason", and no figure for it), 2 bad use.
#include "support/LogCapture.h"
#include "support/TalkOverLink.h"

#include <QCoreApplication>
#include <QStringList>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace daze;
using namespace daze::test;

namespace {

constexpr double kDeadPeerGoal = 5.0; // seconds
constexpr double kDelayAllowance = 150; // ms over the round trip

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto at
        = std::size_t(std::min<double>(double(values.size() - 1), p * double(values.size() - 1) + 0.5));
    return values[at];
}

struct Settings
{
    double seconds = 30;
    std::vector<int> roundTrips { 0, 150, 300 };
    std::vector<TalkKind> kinds { TalkKind::foscamDirect, TalkKind::foscamNVR, TalkKind::reolink,
                                  TalkKind::lumora };
    int receiveBuffer = 16384;
};

struct Outcome
{
    bool measured = true;
    bool met = true;
};

void fail(Outcome &outcome, const std::string &name, const std::string &reason)
{
    std::printf("FAILED: %s: %s\n", name.c_str(), reason.c_str());
    std::fflush(stdout);
    outcome.measured = false;
}

// Talks `seconds` to a fresh peer and prints what arrived and when.
void flow(const Settings &settings, DelayLine &line, TalkKind kind, int roundTrip, Outcome &outcome)
{
    const std::string name
        = std::string("talk ") + kindName(kind) + " round trip " + std::to_string(roundTrip) + " ms";
    try {
        TalkPeer peer(kind, line, { settings.receiveBuffer, 0 });
        PeerTalkSource source(peer);
        PacedMicrophone microphone;
        LogCapture log;
        TalkController talk(microphone.access(), std::make_shared<MemoryKeyValueStore>());
        bool ended = false;
        QObject::connect(&talk, &TalkController::talkEnded, [&] { ended = true; });
        talk.start(&source, QUuid::createUuid());
        if (!spinUntil([&] { return talk.state() != TalkController::State::starting; }, 60s)
            || talk.state() != TalkController::State::talking)
            return fail(
                outcome, name,
                "the talk did not start: "
                    + (talk.error() ? talk.error()->toStdString() : std::string("no answer in 60 s")));
        const int wanted = int(settings.seconds * chunksPerSecond(kind));
        if (!spinUntil([&] { return microphone.count() >= wanted; },
                       std::chrono::milliseconds(int(settings.seconds * 3000) + 20000)))
            return fail(outcome, name,
                        "the microphone made " + std::to_string(microphone.count()) + " of "
                            + std::to_string(wanted) + " chunks");
        talk.stop(false);
        if (!spinUntil([&] { return ended; }, 60s))
            return fail(outcome, name, "the talk did not end within 60 s of its stop");
        if (!peer.waitForEnd(60s))
            return fail(outcome, name, "the peer saw no end of the talk");
        peer.release();
        letTheStopWatchEnd();
        if (talk.error())
            return fail(outcome, name, "the talk failed: " + talk.error()->toStdString());

        const std::vector<double> made = microphone.made();
        const std::vector<double> arrived = peer.arrivals();
        const double span = made.size() > 1 ? made.back() - made.front() + 1 / chunksPerSecond(kind) : 0;
        if (made.empty() || span <= 0 || arrived.empty())
            return fail(outcome, name, "nothing was made or nothing arrived");
        const long dropped = long(made.size()) - long(arrived.size());
        // The peer's chunks in order are the microphone's in order as long as none was dropped;
        // with drops the delays are those of the chunks that arrived, against the latest made.
        std::vector<double> delays;
        for (std::size_t i = 0; i < arrived.size(); ++i) {
            const std::size_t source = dropped > 0 ? i + std::size_t(dropped) : i;
            if (source < made.size())
                delays.push_back((arrived[i] - made[std::min(source, made.size() - 1)]) * 1000);
        }
        const double p50 = percentile(delays, 0.5), p95 = percentile(delays, 0.95);
        const bool kept = dropped == 0;
        const bool prompt = p95 <= roundTrip + kDelayAllowance;
        outcome.met = outcome.met && kept && prompt;
        std::printf("%s: made %zu chunks (%.2f/s), peer got %zu (%.2f/s), dropped %ld (goal 0: %s); "
                    "capture -> peer p50 %.1f ms, p95 %.1f ms (goal <= %.0f ms: %s)\n",
                    name.c_str(), made.size(), double(made.size()) / span, arrived.size(),
                    double(arrived.size()) / span, dropped, kept ? "met" : "missed", p50, p95,
                    roundTrip + kDelayAllowance, prompt ? "met" : "missed");
        std::fflush(stdout);
    } catch (const std::exception &error) {
        fail(outcome, name, error.what());
    }
}

// A peer that stops reading after two seconds: how long until the talk ends with its error.
void deadPeer(const Settings &settings, DelayLine &line, TalkKind kind, int roundTrip, Outcome &outcome)
{
    const std::string name = std::string("talk ") + kindName(kind) + " round trip "
        + std::to_string(roundTrip) + " ms, peer stops reading";
    try {
        TalkPeer peer(kind, line, { settings.receiveBuffer, int(2 * chunksPerSecond(kind)) });
        PeerTalkSource source(peer);
        PacedMicrophone microphone;
        TalkController talk(microphone.access(), std::make_shared<MemoryKeyValueStore>());
        std::optional<double> endedAt;
        QObject::connect(&talk, &TalkController::talkEnded, [&] { endedAt = monotonicSeconds(); });
        talk.start(&source, QUuid::createUuid());
        if (!spinUntil([&] { return talk.state() != TalkController::State::starting; }, 60s)
            || talk.state() != TalkController::State::talking)
            return fail(
                outcome, name,
                "the talk did not start: "
                    + (talk.error() ? talk.error()->toStdString() : std::string("no answer in 60 s")));
        if (!spinUntil([&] { return peer.stoppedReading().has_value(); }, 60s))
            return fail(outcome, name, "the peer never stopped reading");
        if (!spinUntil([&] { return endedAt.has_value(); }, 120s))
            return fail(outcome, name, "the talk did not end within 120 s");
        const double after = *endedAt - *peer.stoppedReading();
        const bool ended = talk.error().has_value();
        peer.release();
        letTheStopWatchEnd();
        if (!ended)
            return fail(outcome, name, "the talk ended without an error");
        const bool met = after <= kDeadPeerGoal;
        outcome.met = outcome.met && met;
        std::printf(
            "%s: talk ended with its error %.2f s after the peer's last read (receive buffer %d bytes; "
            "goal <= %.0f s: %s)\n",
            name.c_str(), after, settings.receiveBuffer, kDeadPeerGoal, met ? "met" : "missed");
        std::fflush(stdout);
    } catch (const std::exception &error) {
        fail(outcome, name, error.what());
    }
}

int usage(const char *why)
{
    std::fprintf(stderr,
                 "talk_link_bench: %s\nusage: talk_link_bench [--seconds S] [--round-trips MS,...] "
                 "[--kinds FoscamDirect,FoscamNVR,Reolink,LumoraNVR] [--receive-buffer BYTES]\n",
                 why);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    Settings settings;
    QStringList raw;
    for (int i = 1; i < argc; ++i)
        raw << QString::fromLocal8Bit(argv[i]);
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const QString option = raw[i];
        if (i + 1 >= raw.size())
            return usage("an option without its value");
        const QString value = raw[++i];
        bool ok = true;
        if (option == QLatin1String("--seconds")) {
            settings.seconds = value.toDouble(&ok);
            ok = ok && settings.seconds > 0;
        } else if (option == QLatin1String("--round-trips")) {
            settings.roundTrips.clear();
            for (const QString &part : value.split(u','))
                settings.roundTrips.push_back(part.toInt(&ok)), ok = ok && settings.roundTrips.back() >= 0;
        } else if (option == QLatin1String("--kinds")) {
            settings.kinds.clear();
            for (const QString &part : value.split(u',')) {
                bool known = false;
                for (TalkKind kind :
                     { TalkKind::foscamDirect, TalkKind::foscamNVR, TalkKind::reolink, TalkKind::lumora })
                    if (part == QLatin1String(kindName(kind)))
                        settings.kinds.push_back(kind), known = true;
                ok = ok && known;
            }
        } else if (option == QLatin1String("--receive-buffer")) {
            settings.receiveBuffer = value.toInt(&ok);
        } else {
            return usage("unknown option");
        }
        if (!ok)
            return usage("a value not understood");
    }

    if (!DelayLine::fromEnvironment()) {
        if (::geteuid() != 0) {
            for (TalkKind kind : settings.kinds)
                std::printf("FAILED: talk %s: the delay line needs root (network namespaces, TUN devices)\n",
                            kindName(kind));
            return 3;
        }
        // Again, behind the line.
        char path[4096] = {};
        const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
        const std::string self = length > 0 ? std::string(path, std::size_t(length)) : std::string(argv[0]);
        std::vector<std::string> args { "/usr/bin/python3",
                                        DAZE_SOURCE_DIR "/tests/peers/delay_line.py",
                                        "--round-trip-ms",
                                        "0",
                                        "--",
                                        self };
        for (int i = 1; i < argc; ++i)
            args.emplace_back(argv[i]);
        std::vector<char *> pointers;
        for (std::string &arg : args)
            pointers.push_back(arg.data());
        pointers.push_back(nullptr);
        ::execv(pointers[0], pointers.data());
        std::printf("FAILED: talk: could not start the delay line\n");
        return 3;
    }

    QCoreApplication app(argc, argv);
    DelayLine line = *DelayLine::fromEnvironment();
    Outcome outcome;
    for (TalkKind kind : settings.kinds) {
        for (int roundTrip : settings.roundTrips) {
            if (!line.setRoundTrip(roundTrip)) {
                fail(outcome, std::string("talk ") + kindName(kind), "the delay line took no round trip");
                continue;
            }
            flow(settings, line, kind, roundTrip, outcome);
            deadPeer(settings, line, kind, roundTrip, outcome);
        }
    }
    return !outcome.measured ? 3 : outcome.met ? 0 : 1;
}

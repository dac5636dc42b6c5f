#pragma once

// The Lumora NVR simulator (tests/peers/lumora_nvr.py) for the benchmarks: its port and the
// fingerprint of the certificate it made.

#include "support/PeerProcess.h"

#include <QObject>
#include <QProcess>

namespace daze::bench {

struct LumoraSimulator
{
    test::PeerProcess process;
    quint16 port = 0;
    QString fingerprint;

    bool start()
    {
        const auto ready
            = process.start(test::systemPython(), { test::peerScript(QStringLiteral("lumora_nvr.py")) },
                            QStringLiteral("READY"), std::chrono::seconds(30));
        if (!ready)
            return false;
        port = quint16(test::PeerProcess::field(*ready, QStringLiteral("port")).toUInt());
        fingerprint = test::PeerProcess::field(*ready, QStringLiteral("fingerprint"));
        // Its request log is not needed; drained so that the simulator never blocks on it.
        QObject::connect(&process.process(), &QProcess::readyReadStandardOutput, &process.process(),
                         [this] { process.process().readAllStandardOutput(); });
        return port != 0;
    }
};

} // namespace daze::bench

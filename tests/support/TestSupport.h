#pragma once

#include "support/PeerProcess.h"
#include "support/RunTask.h"

#include <QByteArray>
#include <QCoroTask>
#include <QEventLoop>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>

QT_BEGIN_NAMESPACE
void PrintTo(const QString &text, std::ostream *os);
void PrintTo(const QByteArray &bytes, std::ostream *os);
QT_END_NAMESPACE

namespace daze::test {

using namespace std::chrono_literals;

// Runs the event loop for a while (lets queued signals and timers fire).
void spinFor(std::chrono::milliseconds duration);

QString testDataPath(const QString &name);
// A loopback address of this test process's own, ending in `last` (all of 127.0.0.0/8 is
// loopback here), for peers that must listen on a device's fixed port: two test runs side by
// side on one machine never meet on it.
QString ownLoopbackAddress(int last);

} // namespace daze::test

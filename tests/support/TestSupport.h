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

} // namespace daze::test

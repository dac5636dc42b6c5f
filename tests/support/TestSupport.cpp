/*
 * Gives gtest printers for Qt strings and byte arrays, and small helpers for tests: a per-process
 * loopback address, a timed event-loop spin, and test data paths.
 */
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <unistd.h>

QT_BEGIN_NAMESPACE
void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

// Shows the size and at most 256 characters of space-separated hex, so a large payload stays
// readable in a failure message.
void PrintTo(const QByteArray &bytes, std::ostream *os)
{
    *os << "QByteArray(" << bytes.size() << ": " << bytes.toHex(' ').left(256).toStdString() << ')';
}
QT_END_NAMESPACE

namespace daze::test {

QString ownLoopbackAddress(int last)
{
    // The second octet is 1 to 250: pid 1000 gives 127.1.50.last.
    return QStringLiteral("127.%1.50.%2").arg(1 + ::getpid() % 250).arg(last);
}

void spinFor(std::chrono::milliseconds duration)
{
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

QString testDataPath(const QString &name)
{
    return QStringLiteral(DAZE_TEST_DATA_DIR "/") + name;
}

} // namespace daze::test

// The Foscam NVR connection: key-pair generation and the private-key power beside OpenSSL's
// own, a whole open (TCP, key exchange, login) against the recorder simulator, and the
// receive path's throughput beside a bare QTcpSocket loop over the same backlog.
#include "Base/NVRCrypto.h"
#include "BenchMain.h"
#include "Protocols/NVR/NVRExchangeCoordinator.h"
#include "Protocols/NVR/NVRLoginClient.h"
#include "Protocols/NVR/NVRLoginCodec.h"
#include "Protocols/NVR/NVRWire.h"
#include "Storage/NVRKeypairCache.h"
#include "support/PeerProcess.h"
#include "support/RunTask.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTcpSocket>
#include <QThread>

#include <QCoroTask>

#include <benchmark/benchmark.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

using namespace daze;
using namespace std::chrono_literals;

namespace {

// Sorts a private copy of the samples and sets p50 and p95 counters in milliseconds. With 100
// samples, p50 is index 50 and p95 is index 95. The min with size - 1 keeps the index in range, so
// a single sample gives both counters that value.
void percentiles(benchmark::State &state, std::vector<double> millis)
{
    // With no samples no counter is set, so an empty vector is never indexed.
    if (millis.empty())
        return;
    std::sort(millis.begin(), millis.end());
    state.counters["p50_ms"] = millis[millis.size() / 2];
    state.counters["p95_ms"] = millis[std::min(millis.size() - 1, millis.size() * 95 / 100)];
}

// Blocks on a coroutine through test::runTask for up to 120 seconds, so each benchmark body stays
// a plain loop.
template<typename T>
T run(QCoro::Task<T> task)
{
    return test::runTask(std::move(task), 120s);
}

// Times the project's own key-pair generation, one key per iteration over 100 fixed iterations,
// for comparison with the OpenSSL run below.
void BM_KeyGeneration(benchmark::State &state)
{
    std::vector<double> millis;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        // DoNotOptimize keeps the generated pair from being discarded as unused, so the work stays
        // in the timed span.
        benchmark::DoNotOptimize(NVRCrypto::generateRSAKeyPair());
        // nsecsElapsed() / 1e6 gives fractional milliseconds, the unit of the p50 and p95
        // counters.
        millis.push_back(timer.nsecsElapsed() / 1e6);
    }
    percentiles(state, millis);
}
BENCHMARK(BM_KeyGeneration)->Iterations(100)->Unit(benchmark::kMillisecond);

// What `openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:512` does, in process.
void BM_OpenSSLGenpkeyRSA512(benchmark::State &state)
{
    std::vector<double> millis;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        // The context is created, used and freed inside the timed span, so each sample covers the
        // whole in-process generation, setup and cleanup included.
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
        EVP_PKEY *key = nullptr;
        // Any refused step marks the benchmark skipped, but the iteration still frees what was
        // made and records its time.
        if (!ctx || EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 512) <= 0
            || EVP_PKEY_keygen(ctx, &key) <= 0)
            state.SkipWithError("OpenSSL refused RSA-512");
        EVP_PKEY_free(key);
        EVP_PKEY_CTX_free(ctx);
        millis.push_back(timer.nsecsElapsed() / 1e6);
    }
    percentiles(state, millis);
}
BENCHMARK(BM_OpenSSLGenpkeyRSA512)->Iterations(100)->Unit(benchmark::kMillisecond);

// Makes one key pair on first use and shares it between both private-power benchmarks, so they
// raise the same number to the same exponent and their times compare directly.
const NVRCrypto::KeyPair &benchPair()
{
    static const NVRCrypto::KeyPair pair = NVRCrypto::generateRSAKeyPair();
    return pair;
}

// The power every open computes on the main thread: the recorder's number to our private exponent.
void BM_PrivatePower(benchmark::State &state)
{
    const auto &pair = benchPair();
    // The fixed 64-bit value is raised to the public exponent, so c is a residue below the modulus
    // and a realistic input for the private power.
    const BigUInt c
        = BigUInt::modPow(BigUInt(0x8728D09E204EC0D5ull), NVRCrypto::kPublicExponent, pair.modulus);
    // Only the power is inside the loop; the pair and c are prepared once beforehand.
    for (auto _ : state)
        benchmark::DoNotOptimize(BigUInt::modPow(c, pair.privateExponent, pair.modulus));
}
BENCHMARK(BM_PrivatePower)->Unit(benchmark::kMicrosecond);

void BM_OpenSSLPrivatePower(benchmark::State &state)
{
    const auto &pair = benchPair();
    // Each value goes through a fixed 64-byte little-endian form into a newly allocated BIGNUM,
    // freed after the loop.
    auto toBN = [](const BigUInt &v) {
        const QByteArray le = v.littleEndianBytes(64);
        return BN_lebin2bn(reinterpret_cast<const unsigned char *>(le.constData()), 64, nullptr);
    };
    const BigUInt cValue
        = BigUInt::modPow(BigUInt(0x8728D09E204EC0D5ull), NVRCrypto::kPublicExponent, pair.modulus);
    BIGNUM *c = toBN(cValue);
    BIGNUM *d = toBN(pair.privateExponent);
    BIGNUM *n = toBN(pair.modulus);
    // The result, the context and the three inputs are allocated once outside the loop, so
    // allocation stays out of the timing.
    BIGNUM *r = BN_new();
    BN_CTX *ctx = BN_CTX_new();
    // The constant-time flag on the exponent goes with the consttime Montgomery call below, which
    // treats d as a secret exponent.
    BN_set_flags(d, BN_FLG_CONSTTIME);
    for (auto _ : state)
        benchmark::DoNotOptimize(BN_mod_exp_mont_consttime(r, c, d, n, ctx, nullptr));
    BN_free(c);
    BN_free(d);
    BN_free(n);
    BN_free(r);
    BN_CTX_free(ctx);
}
BENCHMARK(BM_OpenSSLPrivatePower)->Unit(benchmark::kMicrosecond);

// Runs the recorder simulator script under the system Python through PeerProcess and reads back
// the port it reports when ready. The port stays 0, and start returns false, when no ready line
// arrives.
struct Simulator
{
    test::PeerProcess process;
    quint16 port = 0;
    bool start()
    {
        const auto ready
            = process.start(test::systemPython(), { test::peerScript(QStringLiteral("foscam_nvr.py")) });
        port = ready ? quint16(test::PeerProcess::field(*ready, QStringLiteral("port")).toUInt()) : 0;
        return port != 0;
    }
};

// One complete open: connect, then key exchange under the control marker, then a login frame
// sealed with the session key, then the result code from the answer. The client is closed before
// returning, so each call pays for a fresh connection.
QCoro::Task<int> openAndLogin(quint16 port, NVRKeypairCache *cache)
{
    NVRLoginClient client(Clock::system());
    // The caller's keypair cache is handed to the exchange, so opens draw on the pair it already
    // holds.
    const NVRWire::OpenContext context { &Clock::system(), cache, &NVRExchangeCoordinator::shared() };
    const auto exchanged = co_await NVRWire::connectAndExchange(&client, QStringLiteral("127.0.0.1"), port,
                                                                NVRWire::kControlMarker, context);
    co_await client.send(
        NVRFrame::seal(NVRCommand::login, 0,
                       NVRLoginCodec::loginRequestBody(QStringLiteral("admin"), QStringLiteral("secret")),
                       exchanged.sessionKey));
    // The first frame within 15 seconds is taken as the login answer. Opening it with the session
    // key yields the fields whose result code is returned.
    const NVRFrame answer = co_await client.receiveFrame(15s);
    const int code
        = NVRLoginCodec::loginResponseFields(answer.openedPayload(exchanged.sessionKey)).resultCode;
    client.close();
    co_return code;
}

void BM_OpenAgainstSimulator(benchmark::State &state)
{
    Simulator simulator;
    if (!simulator.start()) {
        state.SkipWithError("the NVR simulator did not start");
        return;
    }
    NVRKeypairCache cache(nullptr);
    run(cache.keypair(false)); // made once per run, as in the application
    std::vector<double> millis;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        // A nonzero result code marks the benchmark skipped, but the iteration's time is still
        // recorded.
        if (run(openAndLogin(simulator.port, &cache)) != 0)
            state.SkipWithError("login refused");
        millis.push_back(timer.nsecsElapsed() / 1e6);
    }
    percentiles(state, millis);
}
// 200 fixed iterations give the percentile helper 200 samples, which puts p95 at index 190.
BENCHMARK(BM_OpenAgainstSimulator)->Iterations(200)->Unit(benchmark::kMillisecond);

// A sender on its own thread that writes `total` bytes of 4 KiB frames as fast as the socket
// takes them, so the reader always finds a backlog.
class Sender
{
public:
    // Binds a listening socket to loopback port 0 so the kernel picks a free port, then reads the
    // port back through getsockname. The writer thread then waits in accept until the reader
    // connects.
    explicit Sender(qsizetype total)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(m_listener, 1);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
        // Each frame is a header declaring a 4096-byte payload followed by 4096 bytes, so the
        // stream parses as back-to-back frames.
        QByteArray frame = NVRFrame::buildHeader(0x514, 4096, 0, false, false) + QByteArray(4096, 'm');
        m_thread = std::thread([this, total, frame] {
            const int fd = ::accept(m_listener, nullptr, nullptr);
            QByteArray block;
            // Frames are appended until the block holds at least 1 MiB, so each write offers the
            // kernel a large chunk that still ends on a frame boundary.
            while (block.size() < 1024 * 1024)
                block += frame;
            // Whole blocks are written until sent reaches total, so the stream can exceed total by
            // less than one block.
            for (qsizetype sent = 0; sent < total;) {
                const ssize_t n = ::write(fd, block.constData(), size_t(block.size()));
                // A failed or zero-length write, as when the reader has gone away, ends the
                // sending.
                if (n <= 0)
                    break;
                sent += n; // whole blocks are whole frames; a short write is resumed below
                // The rest of a partly written block goes out before the next block starts, so
                // frames are never cut on the wire.
                for (qsizetype off = n; off < block.size();) {
                    const ssize_t m = ::write(fd, block.constData() + off, size_t(block.size() - off));
                    if (m <= 0)
                        break;
                    off += m;
                    sent += m;
                }
            }
            ::close(fd);
        });
    }
    // Joins the thread first, because the thread closes the accepted socket after its last write,
    // and the reader sees that close as the end of the stream. Only then is the listener closed.
    ~Sender()
    {
        m_thread.join();
        ::close(m_listener);
    }
    quint16 port = 0;

private:
    int m_listener = -1;
    std::thread m_thread;
};

// Each iteration sends 256 MiB, and the same figure is reported as bytes processed for throughput.
constexpr qsizetype kThroughputBytes = 256 * 1024 * 1024;

// Reads frames until the connection error that follows the sender's close, summing each frame's
// wire size. That exception is the normal end of the stream and is swallowed.
QCoro::Task<qsizetype> receiveAll(quint16 port)
{
    NVRLoginClient client(Clock::system());
    co_await client.connect(QStringLiteral("127.0.0.1"), port);
    qsizetype received = 0;
    try {
        for (;;)
            received += (co_await client.receiveFrame()).wireSize();
    } catch (const NVRConnectionError &) { }
    co_return received;
}

void BM_ReceiveFrames(benchmark::State &state)
{
    for (auto _ : state) {
        Sender sender(kThroughputBytes);
        QThread::msleep(20); // let a backlog build
        benchmark::DoNotOptimize(run(receiveAll(sender.port)));
    }
    // Throughput is computed from the nominal total per iteration, not from the count receiveAll
    // returned.
    state.SetBytesProcessed(state.iterations() * kThroughputBytes);
}
BENCHMARK(BM_ReceiveFrames)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: a QTcpSocket that only reads and counts.
void BM_BareQTcpSocket(benchmark::State &state)
{
    // Each iteration gets a fresh sender, so both receive benchmarks read the same kind of stream
    // from a new connection.
    for (auto _ : state) {
        Sender sender(kThroughputBytes);
        QThread::msleep(20);
        QTcpSocket socket;
        // The read buffer and each read are both 64 KiB, so the socket is drained in chunks of at
        // most that size.
        socket.setReadBufferSize(64 * 1024);
        qsizetype received = 0;
        QEventLoop loop;
        // Everything available is drained on each readyRead, so a full 64 KiB buffer never stops
        // the socket from reading on.
        QObject::connect(&socket, &QTcpSocket::readyRead, [&] {
            while (socket.bytesAvailable() > 0)
                received += socket.read(64 * 1024).size();
        });
        // The sender's close ends the local event loop, which ends the iteration.
        QObject::connect(&socket, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
        socket.connectToHost(QStringLiteral("127.0.0.1"), sender.port);
        loop.exec();
        benchmark::DoNotOptimize(received);
    }
    state.SetBytesProcessed(state.iterations() * kThroughputBytes);
}
BENCHMARK(BM_BareQTcpSocket)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    // The application object exists before any benchmark runs, because the sockets and event loops
    // they use need it. A failed initialize exits with status 2.
    QCoreApplication app(argc, argv);
    if (!daze::bench::initialize(&argc, argv))
        return 2;
    const int status = daze::bench::runSpecifiedBenchmarks();
    benchmark::Shutdown();
    return status;
}

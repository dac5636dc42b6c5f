// The camera-list import of a large file: reading and parsing (the part that runs off the main
// thread), handing the entries to the model (the part on the main thread), and the export.
//
// Run under scripts/with-services.sh to include the import into the real keyring item.
#include "App/AppModel.h"
#include "BenchMain.h"
#include "Storage/CameraListFile.h"
#include "Storage/KeychainCredentialStore.h"
#include "Storage/MemoryCredentialStore.h"
#include "Storage/MemoryKeyValueStore.h"
#include "Storage/SettingsStore.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>

#include <benchmark/benchmark.h>

using namespace daze;

namespace {

// Points at the temporary directory owned by main, set before any benchmark runs; every generated
// list is written there and stays for the whole process, so later benchmarks with the same row
// count reuse the same file.
QTemporaryDir *workDir;

// A list as a spreadsheet writes it: every camera type, quoted names, some passwords.
QString listFile(int rows)
{
    // The file name carries the row count, so each argument gets its own file, and a second call
    // for the same count returns the existing path without rebuilding the text.
    const QString path = workDir->filePath(QStringLiteral("cameras-%1.csv").arg(rows));
    if (QFile::exists(path))
        return path;
    // Every row below fills these twelve columns in this order, leaving unused ones empty between
    // commas.
    QByteArray text
        = "Name,Type,Host,Port,User,Password,Main Path,Sub Path,Channel,TLS,NVR Camera,TLS Fingerprint\n";
    const QByteArray fingerprint = QByteArray(64, 'A');
    // Rows cycle through four kinds by i % 4, so 10,000 rows give 2,500 of each kind.
    for (int i = 0; i < rows; ++i) {
        const QByteArray n = QByteArray::number(i);
        // Each row gets a distinct address built from i: for i = 9999, 9999 / 65536 = 0, 9999 /
        // 256 % 256 = 39 and 9999 % 256 = 15, giving 10.0.39.15.
        const QByteArray host = "10." + QByteArray::number(i / 65536) + "."
            + QByteArray::number(i / 256 % 256) + "." + QByteArray::number(i % 256);
        switch (i % 4) {
        case 0:
            // The name is quoted because it contains a comma, so the parser's handling of quoted
            // fields is exercised on a quarter of the rows.
            text += "\"Camera " + n + ", front\",rtsp," + host + ",554,admin,pw" + n
                + ",/Streaming/Channels/101,/Streaming/Channels/102,,no,,\n";
            break;
        case 1:
            // No password on these rows; the channel i % 32 + 1 stays in 1..32.
            text += "Foscam " + n + ",foscam-nvr,nvr-" + n + ".local,,admin,,,,"
                + QByteArray::number(i % 32 + 1) + ",,,\n";
            break;
        case 2:
            // The channel i % 16 + 1 stays in 1..16, and each row carries its own password.
            text += "Reolink " + n + ",reolink,nvr-" + n + ".local,,admin,secret" + n + ",,,"
                + QByteArray::number(i % 16 + 1) + ",,,\n";
            break;
        default:
            // All these rows share one host and differ by their NVR camera id; the token sits in
            // the Password column and the 64-character fingerprint fills the last column.
            text += "Lumora " + n + ",lumora,server.local,,,token" + n + ",,sub,,,cam-" + n + ","
                + fingerprint + "\n";
        }
    }
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(text);
    return path;
}

// Only the credential store differs between the benchmarks: settings and detection defaults are
// always fresh in-memory stores, so no state is carried over from an earlier model.
std::unique_ptr<AppModel> emptyModel(std::shared_ptr<CredentialStore> credentials)
{
    AppModelServices services;
    services.detectionDefaults = std::make_shared<MemoryKeyValueStore>();
    return std::make_unique<AppModel>(
        std::move(credentials), std::make_shared<SettingsStore>(std::make_shared<MemoryKeyValueStore>()),
        false, std::move(services));
}

// Off the main thread: read, decode and parse.
void BM_ReadAndParse(benchmark::State &state)
{
    const QString path = listFile(int(state.range(0)));
    for (auto _ : state) {
        // The whole file is read and parsed again on every iteration.
        auto loaded = CameraListFile::load({ path });
        benchmark::DoNotOptimize(loaded);
        // A short result ends the run with an error, which the shared main prints as a FAILED line
        // and turns into exit status 3.
        if (loaded.entries.size() != state.range(0))
            state.SkipWithError("rows were lost");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadAndParse)->Arg(10'000)->Unit(benchmark::kMillisecond);

// On the main thread: duplicates by identity, passwords stored, one save.
void BM_ImportIntoModel(benchmark::State &state)
{
    // Parsing happens once, outside the loop, so only importCameras is timed.
    const auto entries = CameraListFile::load({ listFile(int(state.range(0))) }).entries;
    for (auto _ : state) {
        // Building and destroying the model are left out of the timing; a fresh model on each
        // iteration means no entry is ever a duplicate.
        state.PauseTiming();
        auto model = emptyModel(std::make_shared<MemoryCredentialStore>());
        state.ResumeTiming();
        const auto result = model->cameraList().importCameras(entries);
        if (result.added.size() != state.range(0))
            state.SkipWithError("cameras were not added");
        state.PauseTiming();
        model.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ImportIntoModel)->Arg(10'000)->Unit(benchmark::kMillisecond);

// The same list again: every row a duplicate, nothing saved.
void BM_ImportOnlyDuplicates(benchmark::State &state)
{
    const auto entries = CameraListFile::load({ listFile(int(state.range(0))) }).entries;
    // The first import fills the model, so every timed call sees only rows it already holds.
    auto model = emptyModel(std::make_shared<MemoryCredentialStore>());
    model->cameraList().importCameras(entries);
    for (auto _ : state) {
        const auto result = model->cameraList().importCameras(entries);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ImportOnlyDuplicates)->Arg(10'000)->Unit(benchmark::kMillisecond);

// Into the real keyring item (gnome-keyring on a private bus), a fresh item each time: all the
// passwords of the list go in one change of it.
void BM_ImportIntoKeyring(benchmark::State &state)
{
    // A random service name gives each model a new, empty keyring item.
    auto freshStore = [] {
        const QString service
            = QStringLiteral("com.lumora.daze.bench-") + QUuid::createUuid().toString(QUuid::Id128);
        return std::make_shared<KeychainCredentialStore>(service, QStringLiteral("bench"));
    };
    // A lookup that yields nothing here is taken as no Secret Service being reachable, and the
    // benchmark ends before its loop.
    if (!freshStore()->password(QUuid::createUuid())) {
        state.SkipWithError("no Secret Service (run under scripts/with-services.sh)");
        return;
    }
    const auto entries = CameraListFile::load({ listFile(int(state.range(0))) }).entries;
    for (auto _ : state) {
        state.PauseTiming();
        auto model = emptyModel(freshStore());
        state.ResumeTiming();
        const auto result = model->cameraList().importCameras(entries);
        // Success is judged by the password flag, not by the number added.
        if (result.passwordFailure)
            state.SkipWithError("passwords were not stored");
        state.PauseTiming();
        model.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// Fixed at three iterations per argument, each of which creates a new keyring item.
BENCHMARK(BM_ImportIntoKeyring)->Arg(100)->Arg(10'000)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Export(benchmark::State &state)
{
    QList<CameraConfig> cameras;
    // The cameras come from the parsed list once; the export is handed a password lookup that
    // returns the same text for every id, so no credential store is involved.
    for (const auto &entry : CameraListFile::load({ listFile(int(state.range(0))) }).entries)
        cameras.append(entry.camera);
    for (auto _ : state) {
        const QString text
            = CameraListFile::exportText(cameras, [](const QUuid &) { return QStringLiteral("pw"); });
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Export)->Arg(10'000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // The temporary directory lives on main's stack, so workDir stays valid through every
    // benchmark and the generated files are removed when main returns.
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    workDir = &dir;
    if (!daze::bench::initialize(&argc, argv))
        return 2;
    const int status = daze::bench::runSpecifiedBenchmarks();
    benchmark::Shutdown();
    return status;
}

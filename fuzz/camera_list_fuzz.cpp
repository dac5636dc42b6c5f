// Arbitrary bytes as a camera-list file, decoded and parsed the way an import does. The reader
// must never crash or hang, must report rows in order, must hand on only hosts and paths that
// are safe to put on the wire, and whatever it read must survive an export and a new import.
#include "Net/HostName.h"
#include "Storage/CameraListFile.h"

#include <QHash>

#include <cstdint>
#include <cstdlib>
#include <variant>

using namespace daze;

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

bool isBlank(QChar c)
{
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

// Texts the reader trims or takes for a comment change on the way back in; the file format
// promises a faithful round trip only for the others.
bool survivesTrimming(const QString &text)
{
    return text.isEmpty() || (!isBlank(text.front()) && !isBlank(text.back()));
}

bool roundTrips(const CameraListFile::Entry &entry)
{
    const CameraConfig &c = entry.camera;
    QStringList texts { c.name, c.username, entry.password.value_or(QString()) };
    if (const auto *direct = std::get_if<DirectRTSP>(&c.transport))
        texts << direct->mainPath << direct->subPath;
    if (const auto *reolink = std::get_if<ReolinkNVRChannel>(&c.transport))
        texts << reolink->uid << reolink->mainPath << reolink->subPath;
    if (const auto *lumora = std::get_if<LumoraNVRChannel>(&c.transport))
        texts << lumora->cameraID << lumora->fingerprint;
    if (c.secondLens)
        texts << c.secondLens->mainPath << c.secondLens->subPath;
    for (const QString &text : texts)
        if (!survivesTrimming(text))
            return false;
    return !c.name.startsWith(QLatin1Char('#'));
}

void checkSafe(const CameraConfig &c)
{
    check(HostName::isAcceptable(c.host));
    for (QChar ch : c.username)
        check(ch.category() != QChar::Other_Control);
    if (const auto *direct = std::get_if<DirectRTSP>(&c.transport))
        for (QChar ch : direct->mainPath + direct->subPath)
            check(!ch.isSpace() && ch.category() != QChar::Other_Control);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const auto text
        = CameraListFile::decode(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    if (!text)
        return 0;
    const auto parsed = CameraListFile::parse(*text);

    int lastLine = 0;
    for (const auto &error : parsed.errors) {
        check(error.line > lastLine);
        check(!error.message.isEmpty());
        lastLine = error.line;
    }

    QList<CameraListFile::Entry> stable;
    QHash<QUuid, QString> passwords;
    for (const auto &entry : parsed.entries) {
        checkSafe(entry.camera);
        check(!entry.password || !entry.password->isEmpty());
        if (!roundTrips(entry))
            continue;
        stable.append(entry);
        if (entry.password)
            passwords.insert(entry.camera.id, *entry.password);
    }

    QList<CameraConfig> cameras;
    for (const auto &entry : stable)
        cameras.append(entry.camera);
    const QString exported
        = CameraListFile::exportText(cameras, [&](const QUuid &id) -> std::optional<QString> {
              const auto it = passwords.constFind(id);
              return it == passwords.constEnd() ? std::nullopt : std::optional(*it);
          });
    const auto again = CameraListFile::parse(*CameraListFile::decode(CameraListFile::encode(exported)));
    check(again.errors.isEmpty());
    check(again.entries.size() == stable.size());
    for (qsizetype i = 0; i < stable.size(); ++i) {
        CameraListFile::Entry expected = stable[i];
        expected.camera.id = again.entries[i].camera.id;
        // Only a direct camera keeps an ONVIF port and a second lens.
        if (!std::holds_alternative<DirectRTSP>(expected.camera.transport)) {
            expected.camera.onvifPort.reset();
            expected.camera.secondLens.reset();
        }
        check(again.entries[i] == expected);
        check(CameraListFile::identity(again.entries[i].camera)
              == CameraListFile::identity(stable[i].camera));
    }
    return 0;
}

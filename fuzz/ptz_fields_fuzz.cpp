// Arbitrary field maps (one "name=value" per line, as a camera or recorder could answer them)
// through the readers of the PTZ drivers and the route search: the preset list (at most 16,
// no empty names, built-in only for the fixed four), the preset result codes (success, or a
// rejected request naming the preset), the settings readers, and the route entry's port and
// address rules. None may crash, and each keeps its promise.
#include "Devices/FoscamPTZ.h"
#include "Devices/PTZ.h"
#include "Devices/ReolinkPTZ.h"
#include "Model/CameraManagementError.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace daze;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    FoscamFields fields;
    for (const QByteArray &line : bytes.split('\n')) {
        const qsizetype equals = line.indexOf('=');
        if (equals > 0)
            fields.insert(QString::fromUtf8(line.left(equals)), QString::fromUtf8(line.mid(equals + 1)));
    }

    for (const QString &countField : { QStringLiteral("cnt"), QStringLiteral("pointNum") }) {
        const QList<PTZPreset> presets = FoscamPTZ::presetList(fields, countField);
        if (presets.size() > FoscamPTZ::kMaxPresetSlots)
            std::abort();
        for (const PTZPreset &preset : presets) {
            if (preset.id.isEmpty() || preset.id != preset.name
                || preset.isBuiltIn != PTZPreset::foscamBuiltInNames().contains(preset.name))
                std::abort();
        }
    }

    const QString name = fields.value(QStringLiteral("name"), QStringLiteral("Gate"));
    for (const QString &codeField : { QStringLiteral("addResult"), QStringLiteral("deleteResult"),
                                      QStringLiteral("addresult"), QStringLiteral("delresult") }) {
        const auto it = fields.constFind(codeField);
        const std::optional<QString> code
            = it == fields.constEnd() ? std::nullopt : std::optional<QString>(*it);
        for (const bool adding : { true, false }) {
            try {
                adding ? FoscamPTZ::checkAdd(code, name) : FoscamPTZ::checkDelete(code, name);
                const std::optional<std::int64_t> value = FoscamPTZ::wholeNumber(code);
                if (value && *value != 0)
                    std::abort(); // a non-zero code passed
            } catch (const CameraManagementError &error) {
                if (error.kind() != CameraManagementError::Kind::rejected || !error.message().contains(name))
                    std::abort();
            }
        }
    }

    const CameraSetting infrared = FoscamPTZ::infraredSetting(fields, fields);
    if (!CameraSetting::Option::infrared().contains(std::get<CameraSetting::Choice>(infrared.value).current))
        std::abort();
    (void)FoscamPTZ::statusLightSetting(fields);
    (void)FoscamPTZ::speakerVolumeSetting(fields);

    if (const std::optional<quint16> port = PTZ::routePort(fields);
        !port && !fields.contains(QStringLiteral("httpPort")))
        std::abort(); // an absent port is 88
    const QString address = fields.value(QStringLiteral("ipAddr"));
    (void)PTZ::mayReceiveRecorderLogin(address,
                                       fields.value(QStringLiteral("host"), QStringLiteral("127.0.0.1")),
                                       QHostAddress(fields.value(QStringLiteral("peer"))));
    (void)ReolinkPTZ::presetNumber(fields.value(QStringLiteral("id")));

    double speed = 0;
    std::memcpy(&speed, bytes.leftJustified(sizeof speed, '\0').constData(), sizeof speed);
    const int scaled = ReolinkPTZ::deviceSpeed(speed);
    if (scaled < 1 || scaled > ReolinkPTZ::kMaxSpeed)
        std::abort();
    return 0;
}

// Arbitrary bytes as a Reolink HTTP API reply: the envelope mapping must give a result or a
// CameraManagementError, and the readers of detection, channel discovery, names and the
// on-screen display must take any result (a device writes what it likes under each key)
// without throwing anything else; an OSD object sent back must be valid JSON equal to itself.
// The camera-control readers (ability list, presets, lens positions, setting answers) and the
// clock text take any result too, and what they give holds its own rules.
#include "Model/CameraManagementError.h"
#include "Protocols/Reolink/ReolinkAnswers.h"
#include "Protocols/Reolink/ReolinkCameraAPI.h"
#include "Protocols/Reolink/ReolinkEnvelope.h"
#include "Protocols/Reolink/ReolinkPTZTables.h"
#include "Protocols/Reolink/ReolinkRecordings.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>

using namespace daze;
using namespace daze::reolink;

namespace {

void expectVerification(void (*check)(const Json &, qint64, const QString &), const Json &result)
{
    try {
        check(result, 0, QStringLiteral("Gate"));
    } catch (const CameraManagementError &error) {
        if (error.kind() != CameraManagementError::Kind::verificationFailed)
            std::abort();
    }
}

void checkDevice(const Json &result, qint64, const QString &name)
{
    checkDeviceName(result, name);
}

void sendBack(const Json &osd)
{
    // What "SetOsd" would carry must serialise and read back unchanged (an object nested
    // nearly as deep as a reply may be becomes too deep for our own reader once wrapped).
    Json again;
    try {
        again = parseJson(requestBody(QStringLiteral("SetOsd"), osd, 0));
    } catch (const JSONDecodingError &) {
        return;
    }
    if (!(again.at(0).at("param") == osd))
        std::abort();
}

void readControl(const Json &result)
{
    for (const Json *ability : channelAbilities(result)) {
        const PTZFeatures features = ReolinkPTZTables::features(*ability);
        const QList<CameraSettingID> ids = ReolinkPTZTables::settingIDs(*ability);
        if (features.speed != features.panTilt || ids.isEmpty() || features.directTalk)
            std::abort();
    }
    for (const PTZPreset &preset : presetsInUse(result)) {
        if (preset.name.isEmpty() || preset.id.isEmpty() || preset.isBuiltIn)
            std::abort();
    }
    freePresetID(result);
    const PTZLens lens = ReolinkCameraAPI::lens(result);
    for (const auto &axis : { lens.zoom, lens.focus }) {
        if (axis && (axis->range.lower >= axis->range.upper || !axis->range.contains(axis->value)))
            std::abort();
    }
    // Every member of the result as the answer of every read command.
    ReolinkPTZTables::Replies replies;
    for (const auto &[id, read] : ReolinkPTZTables::settingReads()) {
        if (const Json *answer = object(result, read.key))
            replies[read.command] = *answer;
    }
    for (const CameraSettingID id : allCameraSettingIDs()) {
        const std::optional<CameraSetting> setting = ReolinkPTZTables::setting(id, replies);
        if (setting && setting->id != id)
            std::abort();
        // Whatever was read can be written back.
        if (setting && !ReolinkPTZTables::settingChange(0, id, setting->value))
            std::abort();
    }
}

// The recorder's zone, days and files: any zone within ±14 h or the system's, days 1-based,
// every file field present.
void readRecordings(const Json &result)
{
    const std::optional<qint64> east = zoneOffsetEast(result);
    const QTimeZone zone = recorderZone(result);
    if (!zone.isValid())
        std::abort();
    if (east && *east >= -14 * 3600 && *east <= 14 * 3600 && zone != QTimeZone(int(*east)))
        std::abort();
    for (int day : recordingDays(result)) {
        if (day < 1)
            std::abort();
    }
    for (const ReolinkRecordingEntry &file : recordingFiles(result)) {
        for (const BaichuanCalendarFields &fields : { file.start, file.end }) {
            if (!fields.year || !fields.month || !fields.day || !fields.hour || !fields.minute
                || !fields.second)
                std::abort();
        }
    }
}

void readAll(const Json &result)
{
    readRecordings(result);
    const Json devInfo = objectOrEmpty(result, "DevInfo");
    const Json *netPort = object(result, "NetPort");
    const Json *enc = object(result, "Enc");
    isNVR(devInfo);
    detectedNVR(devInfo, netPort, 80);
    QList<LensDescription> lenses;
    for (int lens = 0; lens < lensCount(devInfo); ++lens)
        lenses << lensDescription(enc, lens);
    detectedCamera(devInfo, netPort, 443, lenses);

    for (const Json *entry : objects(result, "status")) {
        if (std::optional<ReolinkNVRDiscovery::Channel> channel = discoveredChannel(*entry)) {
            if (enc)
                describeStreams(*channel, *enc);
        }
    }
    port(objectOrEmpty(result, "NetPort"), "mediaPort", 9000);

    overlaySettings(result);
    sendBack(osdWithName(result, 3, QStringLiteral("Gate")));
    sendBack(osdWithSwitches(result, 0, OverlaySettings { true, false }));
    expectVerification(&checkChannelName, result);
    expectVerification(&checkDevice, result);
    ReolinkCameraAPI::describe(result);
    readControl(result);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));
    for (const char *command : { "GetDevInfo", "Login" }) {
        Json result;
        try {
            result = replyResult(QString::fromLatin1(command), body);
        } catch (const CameraManagementError &) {
            continue;
        }
        if (!result.is_object())
            std::abort();
        readAll(result);
        // The readers are also handed what sits one level down ("value" objects of every kind).
        for (const Json &child : result) {
            if (child.is_object())
                readAll(child);
        }
    }
    return 0;
}

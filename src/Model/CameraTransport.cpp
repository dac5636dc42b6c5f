/*
 * Builds stream paths for NVR channels, hashes the channel records, and converts each transport
 * alternative to and from JSON. Encoding visits the variant to build a payload object, then wraps
 * it under the case name that kCaseNames holds at the variant's index. Decoding finds the single
 * case name present and reads that payload back in the matching form. Both directions depend on
 * kCaseNames listing the cases in the variant's alternative order.
 */
#include "Model/CameraTransport.h"

#include <QUrl>

#include <nlohmann/json.hpp>

#include <array>

namespace daze {

namespace {

// Indexed by the variant's index(), so entry i must name alternative i. The assertion below
// catches a wrong count, not a reordering.
constexpr std::array<std::string_view, 4> kCaseNames = { "directRTSP", "nvr", "reolinkNVR", "lumoraNVR" };
static_assert(kCaseNames.size() == std::variant_size_v<CameraTransport>);

// An unlabelled payload is stored under the key a keyed encoder gives a positional value.
constexpr std::string_view kUnlabelledKey = "_0";

} // namespace

QString ReolinkNVRChannel::previewPath(int channel, const QString &codec, bool main)
{
    // Lower-casing first lets "H265" and "h265" both pick the h265 tag.
    const char *tag = codec.toLower().contains(QLatin1String("265")) ? "h265" : "h264";
    // Widened so that the last channel number does not overflow when made 1-based.
    const qint64 number = qint64(channel) + 1;
    // %02lld pads to at least two digits: channel 0 gives "01", channel 11 gives "12", and channel
    // 99 gives "100".
    return QString::asprintf("%sPreview_%02lld_%s", tag, static_cast<long long>(number),
                             main ? "main" : "sub");
}

std::pair<QString, QString> LumoraNVRChannel::livePaths() const
{
    // toPercentEncoding escapes "/" and every other reserved byte, so the id "a/b" gives
    // "live/a%2Fb".
    const QString base = QStringLiteral("live/") + QString::fromLatin1(QUrl::toPercentEncoding(cameraID));
    const QString mainPath = base + QStringLiteral("/main");
    // With no sub-stream both paths are the main one, so a caller that opens the sub path still
    // gets a stream.
    return { mainPath, hasSubStream ? base + QStringLiteral("/sub") : mainPath };
}

size_t qHash(const ReolinkNVRChannel &channel, size_t seed) noexcept
{
    // Hashes all five fields that operator== compares, so equal channels hash alike.
    return qHashMulti(seed, channel.channel, channel.uid, channel.mainPath, channel.subPath,
                      channel.mediaPort);
}

size_t qHash(const LumoraNVRChannel &channel, size_t seed) noexcept
{
    // All four compared fields take part, which keeps hashing consistent with equality.
    return qHashMulti(seed, channel.cameraID, channel.httpsPort, channel.fingerprint, channel.hasSubStream);
}

Json toJson(const ReolinkNVRChannel &channel)
{
    Json json = Json::object();
    json["channel"] = channel.channel;
    json["uid"] = toJson(channel.uid);
    json["mainPath"] = toJson(channel.mainPath);
    json["subPath"] = toJson(channel.subPath);
    json["mediaPort"] = channel.mediaPort;
    return json;
}

Json toJson(const LumoraNVRChannel &channel)
{
    Json json = Json::object();
    json["cameraID"] = toJson(channel.cameraID);
    json["httpsPort"] = channel.httpsPort;
    json["fingerprint"] = toJson(channel.fingerprint);
    json["hasSubStream"] = channel.hasSubStream;
    return json;
}

Json toJson(const CameraTransport &transport)
{
    Json payload = std::visit(
        [](const auto &value) -> Json {
            using T = std::decay_t<decltype(value)>;
            Json json = Json::object();
            // if constexpr picks one branch per alternative. The two record alternatives fall to
            // the else branch and are nested under "_0" through their own toJson overloads.
            if constexpr (std::is_same_v<T, DirectRTSP>) {
                json["mainPath"] = toJson(value.mainPath);
                json["subPath"] = toJson(value.subPath);
            } else if constexpr (std::is_same_v<T, NVRChannelIndex>) {
                json["cameraIndex"] = value.cameraIndex;
            } else {
                json[std::string(kUnlabelledKey)] = toJson(value);
            }
            return json;
        },
        transport);
    Json json = Json::object();
    // NVRChannelIndex{3} is alternative 1, so it encodes as {"nvr": {"cameraIndex": 3}}.
    json[std::string(kCaseNames[transport.index()])] = std::move(payload);
    return json;
}

template<>
ReolinkNVRChannel fromJson<ReolinkNVRChannel>(const Json &json, const CodingPath &path)
{
    // Each field is required under the same key toJson writes, so a missing one fails instead of
    // taking the struct's default.
    json::expectObject(json, path);
    ReolinkNVRChannel channel;
    channel.channel = json::required<int>(json, "channel", path);
    channel.uid = json::required<QString>(json, "uid", path);
    channel.mainPath = json::required<QString>(json, "mainPath", path);
    channel.subPath = json::required<QString>(json, "subPath", path);
    channel.mediaPort = json::required<quint16>(json, "mediaPort", path);
    return channel;
}

template<>
LumoraNVRChannel fromJson<LumoraNVRChannel>(const Json &json, const CodingPath &path)
{
    json::expectObject(json, path);
    LumoraNVRChannel channel;
    channel.cameraID = json::required<QString>(json, "cameraID", path);
    channel.httpsPort = json::required<quint16>(json, "httpsPort", path);
    channel.fingerprint = json::required<QString>(json, "fingerprint", path);
    channel.hasSubStream = json::required<bool>(json, "hasSubStream", path);
    return channel;
}

template<>
CameraTransport fromJson<CameraTransport>(const Json &json, const CodingPath &path)
{
    json::expectObject(json, path);
    // Counts every case name rather than stopping at the first, so a document carrying two of them
    // is refused instead of read as one. Keys that are not case names are not counted.
    std::size_t found = 0;
    std::size_t caseIndex = 0;
    for (std::size_t i = 0; i < kCaseNames.size(); ++i) {
        if (json.contains(kCaseNames[i])) {
            ++found;
            caseIndex = i;
        }
    }
    // No case name, or two such as {"nvr": …, "directRTSP": …}, fails here at the object's own
    // path.
    if (found != 1)
        throw JSONDecodingError(JSONDecodingError::Kind::typeMismatch, path,
                                "Invalid number of keys found, expected one.");

    const std::string_view name = kCaseNames[caseIndex];
    // Failures inside the payload report paths under the case name, such as
    // "transport.nvr.cameraIndex".
    const CodingPath payloadPath = path.key(name);
    const Json &payload = json::member(json, name, path);
    json::expectObject(payload, payloadPath);
    // caseIndex follows kCaseNames, the variant's alternative order. Since found is exactly 1, the
    // index is below four and default stands for index 3 only.
    switch (caseIndex) {
    case 0:
        return DirectRTSP { json::required<QString>(payload, "mainPath", payloadPath),
                            json::required<QString>(payload, "subPath", payloadPath) };
    case 1:
        return NVRChannelIndex { json::required<int>(payload, "cameraIndex", payloadPath) };
    case 2:
        // The record cases read their whole struct from the "_0" member, mirroring how the encoder
        // wraps them.
        return json::required<ReolinkNVRChannel>(payload, kUnlabelledKey, payloadPath);
    default:
        return json::required<LumoraNVRChannel>(payload, kUnlabelledKey, payloadPath);
    }
}

} // namespace daze

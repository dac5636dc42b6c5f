/*
 * Holds the built-in table of RTSP path presets per camera brand and answers queries over it.
 * all() builds the table once from buildTable, and resolve fills a path's channel placeholders
 * with a number. scanCandidates copies the table, stable-sorts the copy by its place in
 * kScanPriority, and keeps one (brand, variant) pair per main path as resolved for channel 1.
 * After first use the table is only read.
 */
#include "Model/CameraBrandPreset.h"

#include <QSet>

#include <algorithm>

namespace daze {

namespace {

using Variant = CameraBrandPreset::Variant;

// A brand's default variant: no name, and port 554, the standard RTSP port.
Variant unnamed(const char *mainPath, const char *subPath = "")
{
    return Variant { std::nullopt, QString::fromUtf8(mainPath), QString::fromUtf8(subPath), 554 };
}

Variant named(const char *name, const char *mainPath, const char *subPath = "", std::uint16_t port = 554)
{
    // Only the Eneo MHR recorders pass a port other than 554.
    return Variant { QString::fromUtf8(name), QString::fromUtf8(mainPath), QString::fromUtf8(subPath), port };
}

QList<CameraBrandPreset> buildTable()
{
    // Amcrest and CPPlus sell Dahua hardware under their own names: one shared list.
    const QList<Variant> dahuaFamily { unnamed("cam/realmonitor?channel={ch}&subtype=0",
                                               "cam/realmonitor?channel={ch}&subtype=1") };
    auto brand = [](const char *name, QList<Variant> variants) {
        return CameraBrandPreset { QString::fromUtf8(name), std::move(variants) };
    };
    // Table order is the picker order shown by the form; scanCandidates reorders only its own
    // copy.
    return {
        brand("Amcrest", dahuaFamily),
        brand("Avigilon",
              { named("Single sensor", "defaultPrimary?streamType=u"),
                named("Multi-sensor", "defaultPrimary-0?streamType=u") }),
        brand("AVTech",
              { named("Profiles", "live/video/profile1", "live/video/profile2"), named("H.264", "live/h264"),
                named("H.264 1080p", "live/h264/HD1080") }),
        brand(
            "Axis",
            { unnamed("axis-media/media.amp", "axis-media/media.amp?videocodec=h264&resolution=1280x720") }),
        // Bosch serves its main stream at the bare host address.
        brand("Bosch", { unnamed("", "?inst=2") }),
        brand("CPPlus", dahuaFamily),
        brand("Dahua", dahuaFamily),
        brand("D-Link",
              { named("Current models", "play1.sdp", "play2.sdp"),
                named("Older models (live)", "live1.sdp", "live2.sdp"),
                named("Older models (stream)", "stream1", "stream2") }),
        brand("Eneo",
              { named("EN / SN series", "1/stream1", "1/stream2"),
                named("KN series", "media/1/1", "media/1/2"),
                named("IER / MSR recorders", "{ch}/Stream1", "{ch}/Stream2"),
                named("MER recorders", "live{ch02}", "live{ch02}_low"),
                named("MHR recorders", "live/main{ch0}", "live/second{ch0}", 5554) }),
        brand("Foscam", { unnamed("videoMain", "videoSub") }),
        brand("Geovision", { unnamed("CH001.sdp", "CH002.sdp") }),
        brand("Hanwha", { unnamed("profile1/media.smp", "profile2/media.smp") }),
        brand("Hikvision", { unnamed("Streaming/Channels/{ch}01", "Streaming/Channels/{ch}02") }),
        brand("Panasonic", { named("H.264", "MediaInput/h264"), named("MPEG-4", "MediaInput/mpeg4") }),
        brand("Reolink",
              { unnamed("Preview_{ch2}_main", "Preview_{ch2}_sub"),
                named("H.264 paths", "h264Preview_{ch2}_main", "h264Preview_{ch2}_sub") }),
        brand("TRENDnet",
              { named("Current models", "Streaming/Channels/101", "Streaming/Channels/102"),
                named("Older (h264)", "h264"), named("Older (play1.sdp)", "play1.sdp") }),
        brand("Uniview", { unnamed("media/video1", "media/video2") }),
        brand("Vivotek", { unnamed("live.sdp", "live2.sdp") }),
        brand("Viewtron",
              { named("IP cameras", "profile1", "profile2"),
                named("DVRs", "chID={ch}&streamType=main&linkType=tcp"),
                named("NVRs", "{ch}/chID={ch}&streamType=main&linkType=tcp") }),
    };
}

// Brands tried first by the stream-path search, most widespread first; all others follow
// in table order.
constexpr const char *kScanPriority[] = { "Hikvision", "Dahua",   "Amcrest", "CPPlus", "Reolink",
                                          "Foscam",    "Uniview", "Axis",    "Hanwha", "Vivotek" };

// Returns the brand's index in kScanPriority, or 99 for any unlisted brand so it sorts after every
// listed one; for example Dahua gives 1 and Bosch 99.
int scanPriority(const QString &brand)
{
    for (int i = 0; i < int(std::size(kScanPriority)); ++i)
        if (brand == QLatin1String(kScanPriority[i]))
            return i;
    return 99;
}

QString twoDigits(int value)
{
    // Pads with zeros to at least two digits: 3 gives "03", while 12 and 123 are left as they are.
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

} // namespace

bool CameraBrandPreset::Variant::usesChannel() const
{
    // Tests only the prefix "{ch", which all four placeholder forms share.
    return mainPath.contains(QLatin1String("{ch")) || subPath.contains(QLatin1String("{ch"));
}

const QList<CameraBrandPreset> &CameraBrandPreset::all()
{
    // A function-local static: initialised once, thread-safe on concurrent first use.
    static const QList<CameraBrandPreset> table = buildTable();
    return table;
}

QString CameraBrandPreset::resolve(const QString &path, int channel)
{
    // Recorders number channels from 1 ("{ch}", "{ch2}") or from 0 ("{ch0}", "{ch02}");
    // channel 0 or below is taken as the first channel by the zero-based forms (clamped before
    // subtracting, so the smallest int does not overflow).
    const int zeroBased = std::max(channel, 1) - 1;
    QString result = path;
    // For channel 3, "{ch02}" becomes "02", "{ch0}" "2", "{ch2}" "03" and "{ch}" "3", so
    // "Streaming/Channels/{ch}01" becomes "Streaming/Channels/301". The one-based forms use
    // channel unclamped, so channel 0 gives "0" and "00" there.
    result.replace(QLatin1String("{ch02}"), twoDigits(zeroBased));
    result.replace(QLatin1String("{ch0}"), QString::number(zeroBased));
    result.replace(QLatin1String("{ch2}"), twoDigits(channel));
    result.replace(QLatin1String("{ch}"), QString::number(channel));
    return result;
}

QList<CameraBrandPreset::ScanCandidate> CameraBrandPreset::scanCandidates()
{
    // The sort works on a copy so the shared table keeps picker order; being stable, it keeps
    // table order among brands of equal priority, notably all those at 99.
    QList<CameraBrandPreset> brands = all();
    std::stable_sort(brands.begin(), brands.end(),
                     [](const CameraBrandPreset &a, const CameraBrandPreset &b) {
                         return scanPriority(a.name) < scanPriority(b.name);
                     });
    QList<ScanCandidate> candidates;
    QSet<QString> seenKeys;
    for (const CameraBrandPreset &brand : brands) {
        for (const Variant &variant : brand.variants) {
            // Brands that share firmware share paths; one try per distinct path is enough.
            const QString key = resolve(variant.mainPath, 1);
            if (seenKeys.contains(key))
                continue;
            seenKeys.insert(key);
            candidates.append(ScanCandidate { brand, variant });
        }
    }
    return candidates;
}

} // namespace daze

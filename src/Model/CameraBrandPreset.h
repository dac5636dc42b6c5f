#pragma once

#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace daze {

// The RTSP paths that camera makers fix for their main and sub-streams. The camera form
// offers them as a brand picker; the stream-path probe walks them to find a working path.
// Constant data: nothing edits or stores it.
struct CameraBrandPreset
{
    struct Variant
    {
        // Model family or stream kind; absent for a brand's single or default variant.
        std::optional<QString> name;
        // Relative to the host, no leading "/"; may hold the channel placeholders of resolve().
        QString mainPath;
        // Empty when the brand has no separate sub-stream: users then take the main path for both.
        QString subPath;
        std::uint16_t port = 554;

        // Whether either path holds a channel placeholder ("{ch", "{ch2}", "{ch0}", "{ch02}"),
        // so the form asks for a recorder channel.
        bool usesChannel() const;

        friend bool operator==(const Variant &, const Variant &) = default;
    };

    // One (brand, variant) pair of the stream-path search.
    struct ScanCandidate;

    // Shown to the user, and the preset's identity: names are unique in the table.
    QString name;
    // Never empty, in the order the form shows them.
    QList<Variant> variants;

    friend bool operator==(const CameraBrandPreset &, const CameraBrandPreset &) = default;

    // The 19 brands in picker order; built once on first use, read-only, safe from any thread.
    static const QList<CameraBrandPreset> &all();

    // Fills the channel placeholders of a path for a channel counted from 1 by the user.
    static QString resolve(const QString &path, int channel);

    // The pairs the probe tries, most common brands first, each main path (as resolved for
    // channel 1) only once. Computed afresh on each call.
    static QList<ScanCandidate> scanCandidates();
};

struct CameraBrandPreset::ScanCandidate
{
    CameraBrandPreset preset;
    Variant variant;

    friend bool operator==(const ScanCandidate &, const ScanCandidate &) = default;
};

} // namespace daze

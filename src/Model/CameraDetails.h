#pragma once

#include "Model/OverlaySettings.h"

#include <QList>
#include <QString>

#include <optional>

namespace daze {

struct DetectedCamera;

// The labelled rows the camera form shows for a detected device, and its overlay switches
// when they could be read.
struct CameraDetails
{
    // Identified by its label.
    struct Row
    {
        QString label;
        QString value;

        friend bool operator==(const Row &, const Row &) = default;
    };

    QList<Row> rows;
    std::optional<OverlaySettings> overlay;

    CameraDetails() = default;
    // Vendor, Model and Firmware, then one row per stream summary entry: "Main: 2560x1440"
    // becomes "Main stream" = "2560x1440"; an entry that does not split into a name and a
    // description becomes a "Stream" row holding the whole entry.
    CameraDetails(const DetectedCamera &detected, std::optional<OverlaySettings> overlay);

    // Appends a row with the value trimmed of white space and line breaks; nothing when the
    // value is absent or blank.
    void add(const QString &label, const std::optional<QString> &value);

    friend bool operator==(const CameraDetails &, const CameraDetails &) = default;
};

} // namespace daze

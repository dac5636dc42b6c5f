#pragma once

#include "Model/CameraConfig.h"
#include "Model/CameraVendor.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace daze {

// What a vendor probe learnt about a device.
struct DetectedCamera
{
    CameraVendor vendor = CameraVendor::foscam; // whose API answered
    QString name; // the device's own name
    QString model;
    QString firmware;
    quint16 apiPort = 0; // where the management API answered
    quint16 rtspPort = 0;
    QString mainPath; // RTSP paths of the main and sub-stream
    QString subPath;
    // One "name: description" text per stream, as the vendor client composes it.
    QStringList streamSummary;
    // Present when the device is a recorder: its number of channels.
    std::optional<int> nvrChannelCount;
    std::optional<LensStreams> secondLens;
    // The device reports its RTSP service switched off.
    bool rtspDisabled = false;

    friend bool operator==(const DetectedCamera &, const DetectedCamera &) = default;
};

} // namespace daze

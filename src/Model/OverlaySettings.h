#pragma once

namespace daze {

// The on-screen overlay switches of a camera: what it draws into its own video.
struct OverlaySettings
{
    bool showName = false; // the camera's name
    bool showTime = false; // the date and time

    friend bool operator==(const OverlaySettings &, const OverlaySettings &) = default;
};

} // namespace daze

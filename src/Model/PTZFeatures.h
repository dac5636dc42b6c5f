#pragma once

#include <QString>
#include <QUuid>

#include <optional>

namespace daze {

// How to talk straight to a Foscam camera that sits behind a Foscam NVR, past the NVR's media
// connection: the camera's own address and HTTP port as the NVR reports them, and the login
// that worked when the route was found.
struct DirectTalkRoute
{
    QString host;
    quint16 port = 0;
    QString username;
    // The configured camera whose stored password goes with `username`: a directly configured
    // camera at the same address, or the NVR channel itself (the NVR's password).
    QUuid credentialsOf;

    bool operator==(const DirectTalkRoute &) const = default;
};

// What a camera offers, as the capability probe or a driver learnt it. The default value offers
// nothing.
struct PTZFeatures
{
    bool panTilt = false; // moves in the eight directions work
    bool zoom = false; // continuous zoom in / out
    bool focus = false; // continuous focus near / far
    bool presets = false; // keeps presets (list, go to, save, delete)
    bool speed = false; // the speed of a move has an effect
    bool settings = false; // lists adjustable camera settings
    bool talk = false; // two-way talk is possible
    // Only for a camera behind a Foscam NVR that can also be reached straight for talk.
    std::optional<DirectTalkRoute> directTalk;

    bool operator==(const PTZFeatures &) const = default;

    // Whether the camera-control window has anything to drive.
    bool offersControls() const { return panTilt || zoom || focus || settings; }
};

} // namespace daze

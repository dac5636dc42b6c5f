#pragma once

#include "Model/CameraSetting.h"
#include "Model/JsonCoding.h"
#include "Model/PTZFeatures.h"
#include "Model/PTZValues.h"

#include <QList>
#include <QString>

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace daze {

// The Reolink vocabulary of camera control: what a channel's ability object offers, which
// command reads or writes each device setting, how a read answer becomes a CameraSetting, and
// the "PtzCtrl" operation of each action. Pure functions of their inputs; both the HTTP client
// and the Reolink PTZ driver use them.
//
// Ability objects hold one object per capability whose integer "ver" is its version; a
// capability is offered when its version is above 0. A missing key, a member that is not an
// object or a "ver" that is not an integer all read as version 0.
struct ReolinkPTZTables
{
    // A setting's read command and the key of its answer object in the command's result.
    struct Read
    {
        QString command;
        std::string key;

        friend bool operator==(const Read &, const Read &) = default;
    };

    // A setting's write command and its whole "param" object.
    struct Write
    {
        QString command;
        Json param;

        friend bool operator==(const Write &, const Write &) = default;
    };

    // Read command name -> the answer object found under that command's answer key.
    using Replies = std::map<QString, Json>;

    // An option name and the device's text for it, in the table's order.
    using OptionTable = QList<std::pair<QString, QString>>;

    // The version of one capability of an ability object, as above.
    static qint64 version(const Json &ability, std::string_view key);

    // What one channel offers, from its ability object. directTalk is never set.
    static PTZFeatures features(const Json &ability);
    // The settings one channel offers, in listing order; always holds recordAudio.
    static QList<CameraSettingID> settingIDs(const Json &ability);

    // Seven rows: every setting but the siren, which is never read.
    static const std::map<CameraSettingID, Read> &settingReads();
    // The row of one id; nothing for the siren.
    static std::optional<Read> settingRead(CameraSettingID id);

    // The setting of an id from the answers read so far; nothing when its answer is missing, the
    // member it needs is missing or mistyped, or the device's text is not in the tables. The
    // siren is always an action.
    static std::optional<CameraSetting> setting(CameraSettingID id, const Replies &replies);

    // The write for one change; nothing when the id has no write command, the kind of value
    // does not fit the id, or a choice names an option the tables do not know. A level goes out
    // as given (the caller keeps it in range).
    static std::optional<Write> settingChange(qint64 channel, CameraSettingID id,
                                              const CameraSetting::Value &value);

    // The "PtzCtrl" operation that starts an action ("LeftUp", "ZoomInc", "FocusDec", ...).
    static QString operation(const PTZAction &action);

    // "auto" -> "Auto", "on" -> "On", "off" -> "Off".
    static const OptionTable &irStates();
    // "auto" -> "Auto", "color" -> "Color", "blackWhite" -> "Black&White".
    static const OptionTable &dayNightModes();
};

} // namespace daze

#pragma once

#include "Devices/DeviceManagement.h"
#include "Model/CameraConfig.h"
#include "Model/DetectedCamera.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <optional>

namespace daze {

class Clock;

// What the camera form's auto-detection last came to, shown under its "Auto Detect" button.
// Equal when the kind and its own payload are equal (the factories leave the other payloads
// empty).
struct DetectionState
{
    enum class Kind {
        idle, // nothing has run yet; every form starts here
        detecting,
        found, // a vendor API identified the device: `camera`
        rtspStream, // an RTSP stream answered: the lines shown under "RTSP stream found"
        failed, // nothing found: `message`
    };

    Kind kind = Kind::idle;
    DetectedCamera camera;
    QStringList lines;
    QString message;

    static DetectionState detecting() { return { Kind::detecting, {}, {}, {} }; }
    static DetectionState found(DetectedCamera camera) { return { Kind::found, std::move(camera), {}, {} }; }
    static DetectionState rtspStream(QStringList lines)
    {
        return { Kind::rtspStream, {}, std::move(lines), {} };
    }
    static DetectionState failed(QString message) { return { Kind::failed, {}, {}, std::move(message) }; }

    friend bool operator==(const DetectionState &, const DetectionState &) = default;
};

// The fields of the camera form that auto-detection reads and writes. Every read happens at the
// moment the detection needs the value, so what the user typed meanwhile counts; every write
// goes to the field as the user would see it.
class DetectionForm
{
public:
    virtual ~DetectionForm() = default;

    virtual QString host() const = 0;
    virtual QString name() const = 0;
    virtual void setName(const QString &name) = 0;
    virtual QString port() const = 0;
    virtual void setPort(const QString &port) = 0;
    virtual QString username() const = 0;
    virtual bool useTLS() const = 0;
    virtual QString mainPath() const = 0;
    virtual void setMainPath(const QString &path) = 0;
    virtual QString subPath() const = 0;
    virtual void setSubPath(const QString &path) = 0;
    // None clears the second lens (its switch goes off).
    virtual void setSecondLens(const std::optional<LensStreams> &lens) = 0;
    // The brand picker's choice, written as found: the picker's own reactions to a user's choice
    // (back to the brand's first series, its paths into the form) do not run.
    virtual void setBrand(const QString &brandName, int variantIndex, const QString &channel) = 0;
    virtual QString onvifPort() const = 0;
    virtual void setOnvifPort(const QString &port) = 0;
    virtual DetectionState detection() const = 0;
    virtual void setDetection(const DetectionState &state) = 0;
    virtual void setOnvifFinding(const std::optional<QString> &finding) = 0;
};

// Auto-detection of the camera form: identifies the device at the typed address and fills the
// form in. With a login it first asks the vendor APIs (Foscam, Reolink) through the management
// probe; otherwise, or when they fail, it checks the typed RTSP path or searches the brand
// presets' paths, and lists the stream's tracks. At the same time it looks for an ONVIF device
// service on the common ONVIF ports, and reports that after the detection has ended.
//
// Main thread. Neither task is kept or cancelled by anyone: the user's later edits do not stop
// them. The form may be deleted while they run (the sheet closes): they write back only while
// `guard` is alive, checked after every wait, so a late result is dropped. The typed password
// goes only to the typed host and never into a log line or the status.
namespace CameraDetection {

// How detection reaches devices. Empty members: the application's defaults.
struct Services
{
    ManagementServices management;
    // The ONVIF search goes through management.httpFetcher() on this clock (empty: the system's).
    Clock *clock = nullptr;
};

// The status texts of the Part the form shows; kept here so the form and the tests read the same.
inline const QString kLooking = QStringLiteral("Looking for the camera…");
inline const QString kEnterAddress
    = QStringLiteral("Enter the camera's address (host or rtsp:// URL) first.");
inline const QString kNoKnownPath = QStringLiteral(
    "The camera answered, but none of the known stream paths for popular brands worked. Pick the brand, "
    "or enter the stream path from the camera's manual.");
inline const QString kRTSPSwitchedOff = QStringLiteral(
    "RTSP is switched off on this camera, so no video can come through. Turn it on in the camera's port "
    "settings (Reolink app or web page: Settings → Network → Advanced → Port Settings), then save.");

// Whether a detection may start: the host, trimmed of white space and line breaks, is not empty.
bool canAutoDetect(const QString &host);

// The start of a detection once the form has spread a pasted address over its fields: reads the
// probe port (88 when the port does not read), the trimmed host and the login (the password
// when a user name is typed and a password is known), sets `detecting`, clears the ONVIF
// finding, and starts the ONVIF search and the detection. Returns at once.
void start(QObject *guard, DetectionForm *form, std::optional<QString> password, Services services = {});

// How many detections started here have not ended yet, each with its ONVIF report (whether or
// not their form is still there to take it). Main thread.
int running();

// One detection; leaves the form's detection in found, rtspStream or failed, and never fails.
// Returns early, touching nothing, once `guard` has gone.
QCoro::Task<> detectAPIAndStream(QPointer<QObject> guard, DetectionForm *form, CameraConfig probe,
                                 QString host, std::optional<QString> login, ManagementServices services);

// Writes the ONVIF search's result into the form (the finding, and the ONVIF port field when a
// port answered, no vendor API did, and the field is empty).
void reportONVIF(DetectionForm &form, std::optional<quint16> port);

// The first dotted label of a host ("cam" for "cam.local", "192" for an IPv4 address); empty
// labels are skipped, a host without "." is taken whole.
QString nameFromHost(const QString &host);

// The position, among the series of the first brand preset of that name, of the first series
// whose name is the found one (an unnamed series matches an unnamed stream); 0 when the brand
// or the series is not there.
int variantIndex(const QString &brand, const std::optional<QString> &variant);

// The vendor word of a found device's status lines.
QString vendorWord(const DetectedCamera &camera);
// The status of a found device: for a camera, "Vendor model · firmware x" then its stream
// summary; for a recorder, the one line that sends the user to "Add NVR…".
QStringList foundLines(const DetectedCamera &camera);

} // namespace CameraDetection

} // namespace daze

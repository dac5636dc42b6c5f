#pragma once

#include "Devices/DeviceManagement.h"
#include "Model/CameraBrandPreset.h"
#include "Model/CameraConfig.h"
#include "Model/OverlaySettings.h"
#include "UI/Settings/CameraDetailsSection.h"

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace daze {

class CameraList;
class AutoDetectSection;
class CredentialStore;
struct ManagementServices;

// How the edited camera is reached. Fixed for the life of a form: the form never turns a camera
// of one kind into another, and a new camera is always a direct one (recorder cameras come from
// the add-recorder sheet or an imported list, and are only edited here).
enum class TransportKind {
    directRTSP,
    nvr, // a channel of a Foscam NVR
    reolinkNVR,
    lumoraNVR,
};

// The text the form shows for a kind: "Direct (RTSP)", "Through NVR", "Through Reolink NVR",
// "Through Lumora-NVR".
QString transportKindText(TransportKind kind);
TransportKind transportKindOf(const CameraTransport &transport);

// What "Save" hands on: the form's values at the press. The device steps and the commit that
// follow work on these, never on the form's fields, which may be edited meanwhile or gone.
struct CameraSaveValues
{
    CameraConfig record; // what is stored
    std::optional<CameraConfig> existing; // the camera as stored before, for an edit
    QString typedPassword; // the password field as typed
    // The device steps: the record the device is reached with (the stored id and old name, the
    // form's connection values), the new name when a rename is due, the overlay when a change
    // is due.
    CameraConfig device;
    std::optional<QString> renameTo;
    std::optional<OverlaySettings> overlay;
};

// The camera form: a window-modal sheet over the settings sheet in which the user adds one
// camera or edits one. Every value stays in the form's fields until the confirm button; only
// then is a CameraConfig built and handed to the camera list, which stores it, keeps the password
// in the credential store and has the live sources brought in line. "Cancel" changes nothing.
//
// The stored password is never shown: the password field starts empty, and an empty field on
// an edit keeps the stored one. A camera address pasted into "Host" ("rtsp://user:pw@host/path")
// is spread over the fields at once, the password going straight to the password field; the
// host field's undo history is dropped with it. Saving forgets the certificate pins of the
// camera's host, which is how the user accepts a device's new certificate.
//
// Direct cameras also get the brand picker, which fills the stream paths (and for some models
// the port) from the brand presets, the RTSPS switch, the ONVIF port and the second lens.
class CameraEditView : public QDialog
{
    Q_OBJECT

public:
    // `existing`: the camera to edit; none for a new camera. `management`: how the form's device
    // steps (details, rename, overlay, auto-detection) reach the devices.
    CameraEditView(CameraList &cameras, ManagementServices management, std::optional<CameraConfig> existing,
                   QWidget *parent = nullptr);

    const std::optional<CameraConfig> &existing() const { return m_existing; }
    TransportKind transportKind() const { return m_transportKind; }

    // Whether the confirm button may be pressed: a name; a host that is an address or a plain
    // host name; a port of 0 to 65535 in digits; an ONVIF port field that is empty or holds a
    // port (direct cameras only); for a new camera, a password whenever a user name is given;
    // for a Foscam NVR channel, a channel from 0 to 31. No message says which rule failed.
    bool isValid() const;

    // Reads the text of "Host" as a camera address and spreads it over the fields: host, the
    // port (an rtsps:// address turns RTSPS on, and without a port gives 322), a non-empty user
    // name and password, and a non-empty path into both stream paths. False, changing nothing,
    // when the text is no address.
    bool applyPastedURL();

    // The confirm button: builds the record and hands it to the camera list, then closes the form.
    // Nothing when the port does not read.
    void save();

    // The ONVIF port field read as a port: blanks (spaces and tabs) around it trimmed; none for
    // an empty field, for anything but a number from 1 to 65535, and for every kind of camera
    // but a direct one.
    std::optional<quint16> onvifPortNumber() const;
    // The second lens to store: none unless a direct camera's second lens is on and its main
    // path (trimmed of spaces and tabs) is not empty; an empty sub path takes the main path.
    std::optional<LensStreams> savedSecondLens() const;

    // The brand picker: the chosen brand ("Custom" is none) and the chosen series of it.
    const CameraBrandPreset *selectedPreset() const;
    std::optional<CameraBrandPreset::Variant> selectedVariant() const;
    // Writes the chosen series' paths, resolved for the channel field (1 when it holds no
    // number), into the stream paths, and its port when that is not 554. Nothing for "Custom",
    // or when the resolved main path is already the form's.
    void applyBrand();
    // The brand picker set from code (a detection's match): the brand, its series at that
    // position and the channel text, shown without the reactions to a user's choice, so the
    // found series stays and the paths are not rewritten.
    void setBrand(const QString &brandName, int variantIndex, const QString &channel);

    // Auto-detection (direct cameras only; the section is null for the other kinds): whether
    // the trimmed host is not empty, and the "Auto Detect" button's action.
    bool canAutoDetect() const;
    void autoDetect();
    AutoDetectSection *autoDetectSection() const { return m_autoDetectSection; }

    // The password the form uses towards the device: the typed one when the field is not empty
    // (even before it is stored), else the stored password of the edited camera; none for a new
    // camera with an empty field, or when none is stored. The store is read without blocking
    // the window; a store that cannot be read fails with ManagementError::storeUnreadable, never
    // with "none". The values are taken at the call, so the form may close while it reads.
    QCoro::Task<std::optional<QString>> effectivePassword() const;
    static QCoro::Task<std::optional<QString>> effectivePassword(QString typed, std::optional<QUuid> cameraID,
                                                                 std::shared_ptr<CredentialStore> store);

    // ---- The device: details, rename offer, overlay (CameraEditViewDevice.cpp) ----

    using DetailsState = CameraDetailsState::State;
    const DetailsState &details() const { return m_details; }
    // Reads the device's details of the camera as stored (not as edited) with
    // effectivePassword(), from idle or failed only: idle again, changing nothing, with no
    // existing camera, no password, or an empty password for a camera with a user name. Runs
    // when the form first shows and on "Retry"; a form closed meanwhile is not touched.
    QCoro::Task<> loadDetails();
    // Whether the typed name is not empty and differs from the camera's, exactly.
    bool shouldOfferRename(const CameraConfig &camera) const;
    // Both overlay switches when either differs from what the device reported; none when they
    // stand as read, or the device reported no on-screen display.
    std::optional<OverlaySettings> overlayChange() const;
    const std::optional<OverlaySettings> &overlayOnDevice() const { return m_overlayOnDevice; }

    // True from the start of the device steps until one fails; stays true after success, as
    // the form then closes.
    bool isSaving() const { return m_saving; }
    const std::optional<QString> &saveError() const { return m_saveError; }

    // Where a password the store did not take is reported when the save ends, also after the
    // form has closed. Unset: the form's passwordNotSaved(), while the form exists.
    using PasswordFailureReporter = std::function<void(const CameraConfig &camera, const QString &message)>;
    void setPasswordFailureReporter(PasswordFailureReporter reporter)
    {
        m_reportPasswordFailure = std::move(reporter);
    }

    CameraDetailsSection *detailsSection() const { return m_detailsSection; }
    QCheckBox *renameSwitch() const { return m_renameSwitch; }
    QCheckBox *showNameSwitch() const;
    QCheckBox *showTimeSwitch() const;
    QLabel *saveErrorLabel() const { return m_saveErrorLabel; }

    // The fields, for the settings sheet's tests and the end-to-end test.
    QLineEdit *hostField() const { return m_host; }
    QLineEdit *usernameField() const { return m_username; }
    QLineEdit *passwordField() const { return m_password; }
    QLineEdit *nameField() const { return m_name; }
    QLineEdit *portField() const { return m_port; }
    QCheckBox *tlsSwitch() const { return m_useTLS; }
    QLineEdit *onvifPortField() const { return m_onvifPort; }
    QLineEdit *mainPathField() const { return m_mainPath; }
    QLineEdit *subPathField() const { return m_subPath; }
    QCheckBox *secondLensSwitch() const { return m_secondLens; }
    QLineEdit *lensMainPathField() const { return m_lensMainPath; }
    QLineEdit *lensSubPathField() const { return m_lensSubPath; }
    QLineEdit *cameraIndexField() const { return m_cameraIndex; }
    QComboBox *brandPicker() const { return m_brand; }
    QComboBox *seriesPicker() const { return m_series; }
    QLineEdit *brandChannelField() const { return m_brandChannel; }
    QPushButton *autoDetectButton() const { return m_autoDetect; }
    QPushButton *confirmButton() const { return m_confirm; }
    QPushButton *cancelButton() const { return m_cancel; }
    // Whether the form shows a field's row (rows of other kinds and hidden pickers are not).
    bool isRowShown(const QWidget *field) const;
    // The titles of the labelled rows shown, top to bottom.
    QStringList shownRowTitles() const;

Q_SIGNALS:
    // The record was stored, but its password could not be written; the form has closed. The
    // message is the credential store's, fit to show.
    void passwordNotSaved(const daze::CameraConfig &camera, const QString &message);
    void detailsChanged();
    void savingChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool event(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void buildRows();
    void addDirectRows();
    void addKindRows(const QString &cameraIndex);
    void addSecondLensRows();
    QLabel *addReadOnlyRow(const QString &title, const QString &value);

    void hostEdited(const QString &text);
    void tlsToggled(bool on);
    void secondLensToggled(bool on);
    void brandChosen(int index);
    void seriesChosen(int index);
    void fillSeries();
    void updateBrandRows();
    void updateConfirm();
    void commit(quint16 port, const CameraTransport &transport);
    CameraSaveValues saveValues(quint16 port, const CameraTransport &transport) const;
    // Device pieces (CameraEditViewDevice.cpp).
    void addDeviceRows(QLayout *below);
    void addRenameSwitch();
    void updateRenameSwitch();
    void setDetails(DetailsState state);
    void startDetailsRead();
    // Starts the device steps and the commit after them when a step is due; false otherwise.
    bool startDeviceSteps(const CameraSaveValues &values);
    void setSaving(bool saving, std::optional<QString> error);
    static QCoro::Task<> runDeviceSteps(QPointer<CameraEditView> form, QPointer<CameraList> cameras,
                                        ManagementServices services, CameraSaveValues values,
                                        PasswordFailureReporter report);
    // Stores the values' record (and forgets the certificate pins of its host); the store's
    // message when the password could not be written.
    static std::optional<QString> store(CameraList &cameras, const CameraSaveValues &values);
    // Makes the sheet tall enough for every row shown at its width (help texts wrap), and keeps
    // following the rows while the user has not made it taller.
    void fitHeight();

    CameraList &m_cameras;
    const ManagementServices m_management;
    const std::optional<CameraConfig> m_existing;
    const TransportKind m_transportKind;
    // Set while applyPastedURL() rewrites the host field, so its own change is not read again.
    bool m_applyingURL = false;
    bool m_fitting = false;
    int m_fittedHeight = -1;

    QFormLayout *m_form = nullptr;
    QLineEdit *m_host = nullptr;
    QLineEdit *m_username = nullptr;
    QLineEdit *m_password = nullptr;
    QPushButton *m_autoDetect = nullptr;
    AutoDetectSection *m_autoDetectSection = nullptr;
    // The picker's positions as last chosen, so a choice of the same entry changes nothing.
    int m_brandIndex = 0;
    int m_variantIndex = 0;
    QComboBox *m_brand = nullptr;
    QComboBox *m_series = nullptr;
    QLineEdit *m_brandChannel = nullptr;
    QLineEdit *m_name = nullptr;
    QLineEdit *m_port = nullptr;
    QCheckBox *m_useTLS = nullptr;
    QLineEdit *m_onvifPort = nullptr;
    QLineEdit *m_mainPath = nullptr;
    QLineEdit *m_subPath = nullptr;
    QCheckBox *m_secondLens = nullptr;
    QLineEdit *m_lensMainPath = nullptr;
    QLineEdit *m_lensSubPath = nullptr;
    QLineEdit *m_cameraIndex = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_confirm = nullptr;

    // The device.
    DetailsState m_details = CameraDetailsState::Idle {};
    bool m_detailsStarting = false; // between a read's start and its password
    bool m_detailsReadAtShow = false;
    std::optional<OverlaySettings> m_overlayOnDevice;
    bool m_saving = false;
    std::optional<QString> m_saveError;
    PasswordFailureReporter m_reportPasswordFailure;
    CameraDetailsSection *m_detailsSection = nullptr;
    QCheckBox *m_renameSwitch = nullptr;
    QLabel *m_saveErrorLabel = nullptr;
};

} // namespace daze

#pragma once

#include "Model/CameraConfig.h"
#include "UI/CameraLists/CameraListExport.h"
#include "UI/Settings/AddNVRView.h"
#include "UI/Settings/CameraEditView.h"

#include <QDialog>
#include <QMessageBox>
#include <QPointer>

#include <optional>

class QLabel;
class QListWidget;
class QMenu;
class QPushButton;
class QToolButton;

namespace daze {

class AppModel;
class CameraListDropTarget;

// One camera of the settings sheet's list: a wide button with the camera's name over
// "host:port · user" that opens the camera's form, and a trash button that asks to delete it;
// its context menu offers "Delete" too.
class CameraListRow : public QWidget
{
    Q_OBJECT

public:
    CameraListRow(const CameraConfig &camera, QWidget *parent = nullptr);

    const CameraConfig &camera() const { return m_camera; }
    QPushButton *editButton() const { return m_edit; }
    QToolButton *deleteButton() const { return m_delete; }
    QLabel *nameLabel() const { return m_name; }
    QLabel *addressLabel() const { return m_address; }
    // The context menu's "Delete".
    QAction *deleteAction() const { return m_deleteAction; }

    // The second line: host, ":", port, " · ", user name, all four always (an empty user name
    // leaves the line ending in " · ").
    static QString addressLine(const CameraConfig &camera);

Q_SIGNALS:
    void editRequested(const daze::CameraConfig &camera);
    void deleteRequested(const daze::CameraConfig &camera);

private:
    CameraConfig m_camera;
    QPushButton *m_edit;
    QToolButton *m_delete;
    QLabel *m_name;
    QLabel *m_address;
    QAction *m_deleteAction;
};

// The settings sheet: a window-modal dialog over the main window that lists the cameras in the
// user's order and adds, edits, deletes (after a confirmation), imports and exports them. Every
// change goes through the model, which saves it at once, so "Done" only closes the sheet. The
// main window makes a new sheet each time it opens it (so it starts with its own dialogs closed)
// and lets it go when it closes.
//
// At most one thing shows over it at a time: the camera form, the add-recorder sheet, the delete
// confirmation, or a step of an import or export. Camera-list files dropped on it are imported.
//
// Setting camera clocks comes with the recorder clients: "Sync Camera Clocks…" stays disabled
// until then.
class SettingsView : public QDialog
{
    Q_OBJECT

public:
    explicit SettingsView(AppModel &model, QWidget *parent = nullptr);

    // The "Add" menu and "Done".
    QMenu *addMenu() const { return m_addMenu; }
    QToolButton *addMenuButton() const { return m_addButton; }
    QPushButton *doneButton() const { return m_done; }
    // The rows, in list order.
    QList<CameraListRow *> rows() const;

    // Opens the camera form for a new camera, or for an existing one; nothing while something
    // else shows over the sheet.
    void addNewCamera();
    void editCamera(const CameraConfig &camera);
    // Opens the add-recorder sheet; nothing while something else shows over the sheet.
    void addNVR();
    // Asks whether to delete the camera; "Delete Camera" removes it.
    void confirmDelete(const CameraConfig &camera);

    // What shows over the sheet, if anything.
    CameraEditView *cameraForm() const { return m_form; }
    AddNVRView *addNVRSheet() const { return m_nvrSheet; }
    QMessageBox *deleteConfirmation() const { return m_confirmation; }
    const std::optional<CameraConfig> &cameraToDelete() const { return m_cameraToDelete; }
    CameraListExport *runningExport() const { return m_runningExport; }
    CameraListDropTarget *dropTarget() const { return m_dropTarget; }
    // The last failure shown over the sheet (a password the secret store did not take).
    QMessageBox *failureAlert() const { return m_failure; }

    // Whether the sheet took an add-camera request when it came on screen (its new-camera form
    // then opens right after).
    bool tookAddCameraRequest() const { return m_tookAddCameraRequest; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void buildMenu();
    void rebuildList();
    void updateMenu();
    bool isShowingSomething() const;
    void openForm(const std::optional<CameraConfig> &camera);
    void startExport(bool withPasswords);
    void showFailure(const QString &text, const QString &detail);
    // Clears the model's add-camera request and opens the new-camera form once this show is done.
    void takeAddCameraRequest();

    AppModel &m_model;
    QListWidget *m_list;
    QToolButton *m_addButton;
    QMenu *m_addMenu;
    QPushButton *m_done;
    QAction *m_addCamera = nullptr;
    QAction *m_addNVR = nullptr;
    QAction *m_syncClocks = nullptr;
    QAction *m_import = nullptr;
    QAction *m_export = nullptr;
    QAction *m_exportWithPasswords = nullptr;
    CameraListDropTarget *m_dropTarget;

    QPointer<CameraEditView> m_form;
    QPointer<AddNVRView> m_nvrSheet;
    QPointer<QMessageBox> m_confirmation;
    std::optional<CameraConfig> m_cameraToDelete;
    QPointer<CameraListExport> m_runningExport;
    QPointer<QMessageBox> m_failure;
    bool m_tookAddCameraRequest = false;
};

} // namespace daze

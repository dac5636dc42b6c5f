#pragma once

#include <QDialog>

namespace daze {

class AppModel;

// The settings sheet: a window-modal dialog over the main window, through which cameras are
// added, edited, imported and exported. The main window makes a new one each time it opens the
// sheet (so it starts with its own dialogs closed) and lets it go when it closes.
//
// For now only its frame exists: it takes the add-camera request and says the settings are not
// available yet. The camera list and the camera form belong in its body.
class SettingsView : public QDialog
{
    Q_OBJECT

public:
    explicit SettingsView(AppModel &model, QWidget *parent = nullptr);

    // Whether the sheet took an add-camera request when it was shown (its new-camera form would
    // then be open).
    bool tookAddCameraRequest() const { return m_tookAddCameraRequest; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    // Clears the model's add-camera request when it is raised.
    void takeAddCameraRequest();

    AppModel &m_model;
    bool m_tookAddCameraRequest = false;
};

} // namespace daze

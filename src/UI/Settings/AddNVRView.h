#pragma once

#include "UI/Settings/AddNVRModel.h"

#include <QDialog>
#include <QList>

#include <functional>

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace daze {

class AppModel;

// The add-recorder sheet: a window-modal dialog over the settings sheet in which the user picks
// a recorder's vendor, types its address and login, asks it for its channels (for a Lumora NVR
// server: reads and shows its certificate first, signs in only once the user trusts it), ticks
// the channels to add and adds them in one go. Everything it holds lives in its AddNVRModel;
// this class draws that model and forwards the user's edits. Nothing is stored before "Add
// Selected"; an add that added a camera closes the sheet. The settings sheet deletes it on close.
class AddNVRView : public QDialog
{
    Q_OBJECT

public:
    explicit AddNVRView(AppModel &model, QWidget *parent = nullptr);

    AddNVRModel &state() const { return *m_state; }

    // The controls, for tests and the screenshots.
    QAbstractButton *vendorSegment(AddNVRModel::Vendor vendor) const;
    QLineEdit *hostField() const { return m_host; }
    QLineEdit *portField() const { return m_port; }
    QLineEdit *usernameField() const { return m_username; }
    QLineEdit *passwordField() const { return m_password; }
    QPushButton *mainButton() const { return m_main; }
    QPushButton *closeButton() const { return m_close; }
    // The port row's title ("Port", "HTTPS port"); empty while the row is hidden.
    QString portRowTitle() const;
    // The list's header, its rows' tick boxes (in list order) and the texts under each title.
    QLabel *listHeader() const { return m_header; }
    const QList<QCheckBox *> &rows() const { return m_rows; }
    QStringList rowCaptions(int row) const;
    QLabel *listFooter() const { return m_footer; }
    // The certificate view's three texts; null while it is not shown.
    const QList<QLabel *> &certificateTexts() const { return m_certificateTexts; }
    QLabel *statusLabel() const { return m_status; }
    bool isSpinning() const;

Q_SIGNALS:
    // Cameras were added, but their password could not be stored: the store's message.
    void passwordNotSaved(const QString &message);

private:
    void buildForm();
    void render();
    void rebuildSection();
    void buildList(const QString &header, const QString &footer);
    QCheckBox *addRow(const QString &title, const QStringList &captions, std::function<bool()> chosen,
                      std::function<void(bool)> choose, bool enabled);
    void buildCertificate(const LumoraNVRAPI::PresentedCertificate &certificate);
    void syncRows();

    AddNVRModel *m_state;
    QButtonGroup *m_vendors = nullptr;
    QFormLayout *m_form = nullptr;
    QLineEdit *m_host = nullptr;
    QLineEdit *m_port = nullptr;
    QLabel *m_portLabel = nullptr;
    QLineEdit *m_username = nullptr;
    QLineEdit *m_password = nullptr;
    QWidget *m_section = nullptr;
    QVBoxLayout *m_sectionLayout = nullptr;
    QLabel *m_header = nullptr;
    QLabel *m_footer = nullptr;
    QScrollArea *m_scroll = nullptr;
    QList<QCheckBox *> m_rows;
    QList<QList<QLabel *>> m_rowCaptions;
    // Whether each row's channel or camera is chosen now.
    QList<std::function<bool()>> m_rowChosen;
    QList<QLabel *> m_certificateTexts;
    QProgressBar *m_spinner = nullptr;
    QLabel *m_status = nullptr;
    QPushButton *m_close = nullptr;
    QPushButton *m_main = nullptr;
    quint64 m_shownGeneration = ~quint64(0);
    AddNVRModel::Vendor m_shownVendor = AddNVRModel::Vendor::reolink;
};

} // namespace daze

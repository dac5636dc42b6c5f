#pragma once

#include "UI/Settings/AddNVRModel.h"

#include <QDialog>
#include <QList>

class QAbstractButton;
class QButtonGroup;
class QFormLayout;
class QLabel;
class QLineEdit;
class QListView;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace daze {

class AppModel;
class AddNVRChoiceList;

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
    // The list's header, the list itself (null while there is none) and, per row in list order,
    // its title as shown, whether it is ticked and can be ticked, the texts under the title, and
    // where its tick box is in the list's viewport (the area a click ticks it by).
    QLabel *listHeader() const { return m_header; }
    QListView *list() const { return m_list; }
    int rowCount() const;
    QString rowTitle(int row) const;
    bool isRowTicked(int row) const;
    bool isRowEnabled(int row) const;
    QStringList rowCaptions(int row) const;
    QRect rowTickBoxRect(int row) const;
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
    void buildCertificate(const LumoraNVRAPI::PresentedCertificate &certificate);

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
    // The rows of the answer shown, painted by the list for the rows in view only: an answer
    // of hundreds costs no widget per row.
    AddNVRChoiceList *m_choices = nullptr;
    QListView *m_list = nullptr;
    QList<QLabel *> m_certificateTexts;
    QProgressBar *m_spinner = nullptr;
    QLabel *m_status = nullptr;
    QPushButton *m_close = nullptr;
    QPushButton *m_main = nullptr;
    quint64 m_shownGeneration = ~quint64(0);
    AddNVRModel::Vendor m_shownVendor = AddNVRModel::Vendor::reolink;
};

} // namespace daze

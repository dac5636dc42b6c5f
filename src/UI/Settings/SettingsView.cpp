#include "UI/Settings/SettingsView.h"

#include "App/AppModel.h"
#include "UI/CameraLists/CameraListDropTarget.h"
#include "UI/CameraLists/CameraListExport.h"
#include "UI/Settings/CameraEditView.h"
#include "UI/Settings/SettingsStyle.h"
#include "UI/Widgets/Icons.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace daze {

// --- One row -----------------------------------------------------------------------------------

CameraListRow::CameraListRow(const CameraConfig &camera, QWidget *parent)
    : QWidget(parent)
    , m_camera(camera)
    , m_edit(new QPushButton(this))
    , m_delete(new QToolButton(this))
    , m_name(new QLabel(camera.name, m_edit))
    , m_address(new QLabel(addressLine(camera), m_edit))
    , m_deleteAction(new QAction(QStringLiteral("Delete"), this))
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(8, 4, 8, 4);

    // The whole label area is one borderless button; its two lines are drawn by labels that
    // let the clicks through.
    m_edit->setFlat(true);
    m_edit->setCursor(Qt::PointingHandCursor);
    m_edit->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_edit->setAccessibleName(camera.name);
    auto *lines = new QVBoxLayout(m_edit);
    lines->setContentsMargins(4, 2, 4, 2);
    lines->setSpacing(1);
    for (QLabel *label : { m_name, m_address }) {
        // Names and hosts may come from files and devices: never markup.
        label->setTextFormat(Qt::PlainText);
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        // Inside a button a label would take the button's text role and ignore its own colour.
        label->setForegroundRole(QPalette::WindowText);
        label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        lines->addWidget(label);
    }
    m_name->setFont(SettingsStyle::headline(this));
    m_address->setFont(SettingsStyle::caption(this));
    QPalette secondary = m_address->palette();
    secondary.setColor(QPalette::WindowText, SettingsStyle::secondary(this));
    m_address->setPalette(secondary);
    m_edit->setMinimumHeight(lines->sizeHint().height());
    connect(m_edit, &QPushButton::clicked, this, [this] { Q_EMIT editRequested(m_camera); });
    row->addWidget(m_edit, 1);

    m_delete->setAutoRaise(true);
    m_delete->setIcon(Icons::icon(u"trash", SettingsStyle::secondary(this)));
    m_delete->setToolTip(QStringLiteral("Delete"));
    m_delete->setAccessibleName(QStringLiteral("Delete"));
    connect(m_delete, &QToolButton::clicked, this, [this] { Q_EMIT deleteRequested(m_camera); });
    row->addWidget(m_delete);

    // Where a touch list offers a swipe, a desktop list offers the same in the row's menu.
    setContextMenuPolicy(Qt::ActionsContextMenu);
    addAction(m_deleteAction);
    connect(m_deleteAction, &QAction::triggered, this, [this] { Q_EMIT deleteRequested(m_camera); });
}

QString CameraListRow::addressLine(const CameraConfig &camera)
{
    return camera.host + QLatin1Char(':') + QString::number(camera.port) + QStringLiteral(" · ")
        + camera.username;
}

// --- The sheet ---------------------------------------------------------------------------------

SettingsView::SettingsView(AppModel &model, QWidget *parent)
    : QDialog(parent)
    , m_model(model)
    , m_list(new QListWidget(this))
    , m_addButton(new QToolButton(this))
    , m_addMenu(new QMenu(m_addButton))
    , m_done(new QPushButton(QStringLiteral("Done"), this))
    , m_dropTarget(nullptr)
{
    // A sheet: it blocks its own window only, never the camera-control windows.
    setWindowModality(Qt::WindowModal);
    setWindowTitle(QStringLiteral("Cameras"));
    setMinimumSize(420, 320);
    resize(520, 420);

    auto *layout = new QVBoxLayout(this);
    auto *bar = new QHBoxLayout;
    // "Done" closes the sheet and nothing else: every change was saved when it was made. It is
    // not the default button, so Return in the list does not close the sheet.
    m_done->setAutoDefault(false);
    connect(m_done, &QPushButton::clicked, this, &QDialog::accept);
    bar->addWidget(m_done);
    auto *title = new QLabel(QStringLiteral("Cameras"), this);
    title->setFont(SettingsStyle::headline(this));
    bar->addStretch(1);
    bar->addWidget(title);
    bar->addStretch(1);
    buildMenu();
    bar->addWidget(m_addButton);
    layout->addLayout(bar);

    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setFocusPolicy(Qt::NoFocus);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    layout->addWidget(m_list, 1);

    // Camera-list files dropped anywhere on the sheet are imported, and "Import Cameras…" opens
    // the same target's panel; it shows its own report.
    m_dropTarget = new CameraListDropTarget(&m_model.cameraList(), &m_model.layouts(), this);

    connect(&m_model.cameraList(), &CameraList::camerasChanged, this, [this] {
        rebuildList();
        updateMenu();
    });
    rebuildList();
    updateMenu();
}

void SettingsView::buildMenu()
{
    m_addButton->setText(QStringLiteral("Add"));
    m_addButton->setIcon(Icons::icon(u"plus"));
    m_addButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_addButton->setPopupMode(QToolButton::InstantPopup);
    m_addButton->setMenu(m_addMenu);

    m_addCamera = m_addMenu->addAction(QStringLiteral("Add Camera…"), this, &SettingsView::addNewCamera);
    m_addNVR = m_addMenu->addAction(QStringLiteral("Add NVR…"), this, &SettingsView::addNVR);
    m_addMenu->addSeparator();
    // Enabled while there are cameras whose clocks can be set (updateMenu).
    m_syncClocks
        = m_addMenu->addAction(QStringLiteral("Sync Camera Clocks…"), this, &SettingsView::openSyncClocks);
    m_addMenu->addSeparator();
    m_import = m_addMenu->addAction(QStringLiteral("Import Cameras…"), this, [this] {
        if (!isShowingSomething())
            m_dropTarget->openImportPanel();
    });
    m_export = m_addMenu->addAction(QStringLiteral("Export Cameras…"), this, [this] { startExport(false); });
    m_exportWithPasswords = m_addMenu->addAction(QStringLiteral("Export Cameras with Passwords…"), this,
                                                 [this] { startExport(true); });
}

QList<CameraListRow *> SettingsView::rows() const
{
    QList<CameraListRow *> rows;
    for (int i = 0; i < m_list->count(); ++i)
        rows.append(qobject_cast<CameraListRow *>(m_list->itemWidget(m_list->item(i))));
    return rows;
}

void SettingsView::rebuildList()
{
    m_list->clear();
    for (const CameraConfig &camera : m_model.cameraList().cameras()) {
        auto *item = new QListWidgetItem(m_list);
        item->setData(Qt::UserRole, camera.id);
        auto *row = new CameraListRow(camera, m_list);
        connect(row, &CameraListRow::editRequested, this, &SettingsView::editCamera);
        connect(row, &CameraListRow::deleteRequested, this, &SettingsView::confirmDelete);
        item->setSizeHint(row->sizeHint());
        m_list->setItemWidget(item, row);
    }
}

void SettingsView::updateMenu()
{
    const bool canExport = CameraListExport::canExport(m_model.cameraList());
    m_export->setEnabled(canExport);
    m_exportWithPasswords->setEnabled(canExport);
    m_syncClocks->setEnabled(!m_model.clockSyncTargets().isEmpty());
}

bool SettingsView::isShowingSomething() const
{
    return m_form || m_nvrSheet || m_syncSheet || m_confirmation || m_runningExport;
}

// --- Camera form -------------------------------------------------------------------------------

void SettingsView::addNewCamera()
{
    openForm(std::nullopt);
}

void SettingsView::editCamera(const CameraConfig &camera)
{
    openForm(camera);
}

void SettingsView::openForm(const std::optional<CameraConfig> &camera)
{
    if (isShowingSomething())
        return;
    auto *form = new CameraEditView(m_model.cameraList(), m_model.managementServices(), camera, this);
    form->setAttribute(Qt::WA_DeleteOnClose);
    // A save may end after its form has closed ("Cancel" during the device steps): the sheet
    // reports it, while the sheet exists.
    form->setPasswordFailureReporter(
        [sheet = QPointer(this)](const CameraConfig &saved, const QString &message) {
            if (sheet)
                sheet->showFailure(
                    QStringLiteral("“%1” was saved, but its password couldn't be stored.").arg(saved.name),
                    message);
        });
    m_form = form;
    form->open();
}

void SettingsView::addNVR()
{
    if (isShowingSomething())
        return;
    auto *sheet = new AddNVRView(m_model, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    connect(sheet, &AddNVRView::passwordNotSaved, this, [this](const QString &message) {
        showFailure(
            QStringLiteral("The recorder's cameras were added, but their password couldn't be stored."),
            message);
    });
    m_nvrSheet = sheet;
    sheet->open();
}

// --- Clock sheet -------------------------------------------------------------------------------

void SettingsView::openSyncClocks()
{
    if (isShowingSomething() || m_model.clockSyncTargets().isEmpty())
        return;
    // A new sheet (and runner) each time; a run it leaves behind finishes on its own.
    auto *sheet = new SyncClocksView(m_model, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    m_syncSheet = sheet;
    sheet->open();
}

// --- Delete ------------------------------------------------------------------------------------

void SettingsView::confirmDelete(const CameraConfig &camera)
{
    if (isShowingSomething())
        return;
    m_cameraToDelete = camera;
    const QString title = QStringLiteral("Delete “%1”?").arg(camera.name);
    auto *ask = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::NoButton, this);
    ask->setTextFormat(Qt::PlainText);
    ask->setInformativeText(QStringLiteral("It is removed from every view, along with its saved password. "
                                           "The camera and its recordings are not affected."));
    ask->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton *remove = ask->addButton(QStringLiteral("Delete Camera"), QMessageBox::DestructiveRole);
    QPushButton *cancel = ask->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    ask->setDefaultButton(cancel);
    ask->setEscapeButton(cancel);
    const QUuid id = camera.id;
    connect(ask, &QMessageBox::finished, this, [this, ask, remove, id, name = camera.name] {
        // Whatever closed the dialog, nothing awaits deletion any more.
        m_cameraToDelete.reset();
        if (ask->clickedButton() != remove)
            return;
        if (const std::optional<SecretStoreError> failure = m_model.cameraList().removeCamera(id))
            showFailure(
                QStringLiteral("“%1” was deleted, but its saved password couldn't be removed.").arg(name),
                failure->message);
    });
    m_confirmation = ask;
    ask->open();
}

// --- Import and export -------------------------------------------------------------------------

void SettingsView::startExport(bool withPasswords)
{
    if (isShowingSomething())
        return;
    // The text is made from the list and passwords as they are when the export is written, by a
    // new export each time the item is chosen.
    m_runningExport = CameraListExport::start(
        &m_model.cameraList(),
        withPasswords ? CameraListExport::Passwords::Included : CameraListExport::Passwords::LeftOut, this);
    // Written, failed (the export shows why) or cancelled: the export is over either way.
    if (m_runningExport)
        connect(m_runningExport, &CameraListExport::finished, this, [this] { m_runningExport = nullptr; });
}

void SettingsView::showFailure(const QString &text, const QString &detail)
{
    if (m_failure)
        m_failure->close();
    // The store's own message follows; it never holds a secret.
    auto *alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Cameras"),
                                  text + QStringLiteral("\n\n") + detail, QMessageBox::Ok, this);
    alert->setTextFormat(Qt::PlainText);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    m_failure = alert;
    alert->open();
}

// --- Add-camera request ------------------------------------------------------------------------

void SettingsView::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Only when the sheet comes on screen, not when its window is merely restored.
    if (!event->spontaneous())
        takeAddCameraRequest();
}

void SettingsView::takeAddCameraRequest()
{
    if (!m_model.cameraList().addCameraRequested())
        return;
    m_model.cameraList().setAddCameraRequested(false);
    m_tookAddCameraRequest = true;
    // After this show has finished, so the form opens over a sheet that is on screen.
    QTimer::singleShot(0, this, &SettingsView::addNewCamera);
}

} // namespace daze

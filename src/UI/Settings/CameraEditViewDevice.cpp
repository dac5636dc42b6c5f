// The camera form's device part: the details read, the overlay switches, the rename offer, and
// the device steps of a save (rename, then on-screen display, then commit).
#include "UI/Settings/CameraEditView.h"

#include "App/AppModel.h"
#include "Base/Error.h"
#include "UI/Settings/SettingsStyle.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QVBoxLayout>

namespace daze {

namespace {

Q_LOGGING_CATEGORY(logCameraForm, "com.lumora.daze.settings.form")

// The user-facing text of a failure. Errors of this system carry their own sentence (which
// never holds a secret); anything else says only that something went wrong.
QString failureText(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const Error &error) {
        return error.userText();
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("Unknown error.");
    }
}

QString escapedMnemonic(QString text)
{
    // A checkbox's text reads "&" as a shortcut mark.
    return text.replace(u'&', QStringLiteral("&&"));
}

} // namespace

QCheckBox *CameraEditView::showNameSwitch() const
{
    return m_detailsSection ? m_detailsSection->nameSwitch() : nullptr;
}

QCheckBox *CameraEditView::showTimeSwitch() const
{
    return m_detailsSection ? m_detailsSection->timeSwitch() : nullptr;
}

void CameraEditView::addDeviceRows(QLayout *below)
{
    auto *column = qobject_cast<QBoxLayout *>(below);
    if (m_existing) {
        m_detailsSection = new CameraDetailsSection(this);
        connect(m_detailsSection, &CameraDetailsSection::retryRequested, this,
                &CameraEditView::startDetailsRead);
        column->addWidget(m_detailsSection);
    }
    m_saveErrorLabel = SettingsStyle::captionLabel(QString(), SettingsStyle::error(), this);
    m_saveErrorLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_saveErrorLabel->hide();
    column->addWidget(m_saveErrorLabel);
}

void CameraEditView::addRenameSwitch()
{
    // Only an existing camera can be renamed on its device.
    if (!m_existing)
        return;
    m_renameSwitch = new QCheckBox(this);
    m_form->addRow(m_renameSwitch);
    connect(m_name, &QLineEdit::textChanged, this, &CameraEditView::updateRenameSwitch);
    updateRenameSwitch();
}

void CameraEditView::updateRenameSwitch()
{
    if (!m_renameSwitch)
        return;
    const QString lead = m_transportKind == TransportKind::directRTSP
        ? QStringLiteral("Also rename the camera itself to “")
        : QStringLiteral("Also rename the channel on the NVR to “");
    m_renameSwitch->setText(escapedMnemonic(lead + m_name->text() + QStringLiteral("”")));
    // Hidden, the switch keeps its state; the save asks shouldOfferRename() again.
    m_form->setRowVisible(m_renameSwitch, shouldOfferRename(*m_existing));
}

bool CameraEditView::shouldOfferRename(const CameraConfig &camera) const
{
    const QString &name = m_name->text();
    return !name.isEmpty() && name != camera.name;
}

std::optional<OverlaySettings> CameraEditView::overlayChange() const
{
    if (!m_overlayOnDevice || !m_detailsSection)
        return std::nullopt;
    const OverlaySettings wanted { m_detailsSection->nameSwitch()->isChecked(),
                                   m_detailsSection->timeSwitch()->isChecked() };
    if (wanted == *m_overlayOnDevice)
        return std::nullopt;
    return wanted;
}

// --- Details -----------------------------------------------------------------------------------

void CameraEditView::setDetails(DetailsState state)
{
    if (state == m_details)
        return;
    m_details = std::move(state);
    if (m_detailsSection)
        m_detailsSection->showState(m_details);
    Q_EMIT detailsChanged();
}

void CameraEditView::startDetailsRead()
{
    // The coroutine runs on by itself; it checks the form after every wait.
    loadDetails();
}

QCoro::Task<> CameraEditView::loadDetails()
{
    // Two reads of one form never overlap: a read starts from idle or failed only.
    const bool canStart = std::holds_alternative<CameraDetailsState::Idle>(m_details)
        || std::holds_alternative<CameraDetailsState::Failed>(m_details);
    if (!canStart || m_detailsStarting)
        co_return;
    if (!m_existing) {
        setDetails(CameraDetailsState::Idle {});
        co_return;
    }
    QPointer<CameraEditView> self(this);
    const CameraConfig camera = *m_existing; // as stored, not as edited
    const ManagementServices services = m_management;

    std::optional<QString> password;
    std::exception_ptr failure;
    m_detailsStarting = true;
    try {
        password = co_await effectivePassword();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    m_detailsStarting = false;
    if (failure) {
        setDetails(CameraDetailsState::Failed { failureText(failure) });
        co_return;
    }
    if (!password || (password->isEmpty() && !camera.username.isEmpty())) {
        setDetails(CameraDetailsState::Idle {});
        co_return;
    }

    setDetails(CameraDetailsState::Loading {});
    std::optional<CameraDetails> details;
    try {
        details = co_await AppModel::loadDetails(camera, *password, services);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        const QString text = failureText(failure);
        qCInfo(logCameraForm) << "details of" << camera.id << "not read:" << text;
        setDetails(CameraDetailsState::Failed { text });
        co_return;
    }
    // The switches start where the device has them.
    m_overlayOnDevice = details->overlay;
    m_detailsSection->nameSwitch()->setChecked(details->overlay && details->overlay->showName);
    m_detailsSection->timeSwitch()->setChecked(details->overlay && details->overlay->showTime);
    setDetails(CameraDetailsState::Loaded { std::move(*details) });
}

// --- Device steps of a save --------------------------------------------------------------------

void CameraEditView::setSaving(bool saving, std::optional<QString> error)
{
    const bool changed = saving != m_saving || error != m_saveError;
    m_saving = saving;
    m_saveError = std::move(error);
    m_saveErrorLabel->setText(m_saveError.value_or(QString()));
    m_saveErrorLabel->setVisible(m_saveError.has_value());
    updateConfirm();
    if (changed)
        Q_EMIT savingChanged();
}

bool CameraEditView::startDeviceSteps(const CameraSaveValues &values)
{
    if (!values.existing || (!values.renameTo && !values.overlay))
        return false;
    setSaving(true, std::nullopt);
    // Not kept and never cancelled: "Cancel" closes the form and the steps still finish.
    runDeviceSteps(QPointer(this), QPointer(&m_cameras), m_management, values, m_reportPasswordFailure);
    return true;
}

QCoro::Task<> CameraEditView::runDeviceSteps(QPointer<CameraEditView> form, QPointer<CameraList> cameras,
                                             ManagementServices services, CameraSaveValues values,
                                             PasswordFailureReporter report)
{
    if (!cameras)
        co_return;
    const auto failed = [&form](const QString &text) {
        qCInfo(logCameraForm) << "save stopped:" << text;
        if (form)
            form->setSaving(false, text);
    };

    std::optional<QString> password;
    std::exception_ptr failure;
    try {
        password = co_await effectivePassword(values.typedPassword, values.existing->id,
                                              cameras->credentialStore());
    } catch (...) {
        failure = std::current_exception();
    }
    // A store that could not be read stops the first step that is due.
    if (failure) {
        const QString text = failureText(failure);
        failed(values.renameTo ? QStringLiteral("Couldn't rename the camera: ") + text
                       + QStringLiteral(" Untick “Also rename the camera itself” to save the name here only.")
                               : QStringLiteral("Couldn't change the on-screen display: ") + text);
        co_return;
    }

    // Without a password the device cannot be asked: the record is stored as it is.
    if (password) {
        if (values.renameTo) {
            try {
                co_await AppModel::renameOnDevice(values.device, *password, *values.renameTo, services);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                failed(
                    QStringLiteral("Couldn't rename the camera: ") + failureText(failure)
                    + QStringLiteral(" Untick “Also rename the camera itself” to save the name here only."));
                co_return;
            }
        }
        if (values.overlay) {
            try {
                co_await AppModel::applyOverlay(values.device, *password, *values.overlay, services);
            } catch (...) {
                failure = std::current_exception();
            }
            // A rename made above stays made.
            if (failure) {
                failed(QStringLiteral("Couldn't change the on-screen display: ") + failureText(failure));
                co_return;
            }
        }
    }

    if (!cameras)
        co_return;
    const std::optional<QString> passwordFailure = store(*cameras, values);
    // Still saving: the form closes.
    if (form)
        form->accept();
    if (!passwordFailure)
        co_return;
    if (report)
        report(values.record, *passwordFailure);
    else if (form)
        Q_EMIT form->passwordNotSaved(values.record, *passwordFailure);
}

} // namespace daze

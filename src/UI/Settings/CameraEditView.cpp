/*
 * Builds and runs the add/edit camera dialog. The constructor takes the transport kind from the
 * existing camera, or direct RTSP for a new one, and buildRows lays out rows that depend on it.
 * Direct cameras get auto-detection, brand presets, stream paths, a second lens and an ONVIF port;
 * recorder cameras get a channel row and help text. Small reactions handle pasted URLs, the TLS
 * port swap, brand and series choices and the lens switch, and each field edit re-runs isValid to
 * enable the confirm button. save turns the fields into a transport and CameraSaveValues, runs any
 * device steps first, and otherwise commits through store, which drops certificate pins and writes
 * the record and password to the CameraList.
 */
#include "UI/Settings/CameraEditView.h"

#include "App/CameraList.h"
#include "Devices/DeviceManagement.h"
#include "Net/HostName.h"
#include "Net/RTSPURL.h"
#include "Net/TrustStore.h"
#include "UI/LiveGrid/BlankTrim.h"
#include "UI/Settings/AutoDetectSection.h"
#include "UI/Settings/SettingsStyle.h"
#include "UI/Widgets/FormField.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QResizeEvent>
#include <QScopedValueRollback>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

namespace daze {

namespace {

// A whole decimal number as the user typed it: an optional sign, then digits, nothing else (no
// blanks). None when it does not fit in 64 bits.
std::optional<qint64> readInteger(QStringView text)
{
    bool negative = false;
    // A single leading sign is taken off. A text that is empty, or only a sign, reads as none.
    if (!text.isEmpty() && (text.front() == u'+' || text.front() == u'-')) {
        negative = text.front() == u'-';
        text = text.mid(1);
    }
    if (text.isEmpty())
        return std::nullopt;
    quint64 value = 0;
    // A negative number may go one further, because qint64's minimum has one more magnitude than
    // its maximum: "-9223372036854775808" reads, "9223372036854775808" does not.
    const quint64 limit = negative ? quint64(std::numeric_limits<qint64>::max()) + 1
                                   : quint64(std::numeric_limits<qint64>::max());
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const quint64 digit = c.unicode() - u'0';
        // value*10+digit stays within the limit exactly when value <= (limit-digit)/10 in integer
        // division. The one digit too many is refused before the unsigned sum could wrap.
        if (value > (limit - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    if (negative)
        return value == limit ? std::numeric_limits<qint64>::min() : -qint64(value);
    return qint64(value);
}

std::optional<quint16> readPort(QStringView text)
{
    const std::optional<qint64> number = readInteger(text);
    // Blanks are not trimmed here, so " 554" is not a port. 0 passes; the ONVIF reader turns it
    // away separately.
    if (!number || *number < 0 || *number > 65535)
        return std::nullopt;
    return quint16(*number);
}

QString secondLensPath(QString path)
{
    // Every "_01_" in the path becomes "_02_": "/live_01_main" gives "/live_02_main". A path
    // without it is copied unchanged.
    return path.replace(QStringLiteral("_01_"), QStringLiteral("_02_"));
}

QLineEdit *lineEdit(const QString &text, const QString &hint, QWidget *parent)
{
    auto *field = new QLineEdit(text, parent);
    field->setPlaceholderText(hint);
    return field;
}

// The form's values for a camera's transport: (main path, sub path, channel or identifier).
struct KindValues
{
    QString mainPath;
    QString subPath;
    QString cameraIndex;
};

KindValues kindValues(const std::optional<CameraConfig> &existing)
{
    // A new camera starts with empty paths and channel "0".
    if (!existing)
        return { QString(), QString(), QStringLiteral("0") };
    return std::visit(
        [](const auto &transport) -> KindValues {
            using T = std::decay_t<decltype(transport)>;
            if constexpr (std::is_same_v<T, DirectRTSP>)
                return { transport.mainPath, transport.subPath, QStringLiteral("0") };
            else if constexpr (std::is_same_v<T, NVRChannelIndex>)
                return { QStringLiteral("videoMain"), QStringLiteral("videoSub"),
                         QString::number(transport.cameraIndex) };
            else if constexpr (std::is_same_v<T, ReolinkNVRChannel>)
                return { transport.mainPath, transport.subPath, QString::number(transport.channel) };
            else {
                // The last alternative gives its own live paths and its camera identifier in place
                // of a channel number.
                const auto [main, sub] = transport.livePaths();
                return { main, sub, transport.cameraID };
            }
        },
        existing->transport);
}

} // namespace

QString transportKindText(TransportKind kind)
{
    switch (kind) {
    case TransportKind::directRTSP:
        return QStringLiteral("Direct (RTSP)");
    case TransportKind::nvr:
        return QStringLiteral("Through NVR");
    case TransportKind::reolinkNVR:
        return QStringLiteral("Through Reolink NVR");
    case TransportKind::lumoraNVR:
        return QStringLiteral("Through Lumora-NVR");
    }
    // Reached only for a value outside the four kinds; it gives an empty text.
    return {};
}

TransportKind transportKindOf(const CameraTransport &transport)
{
    // The alternatives of CameraTransport are in the order of the kinds.
    return TransportKind(transport.index());
}

CameraEditView::CameraEditView(CameraList &cameras, ManagementServices management,
                               std::optional<CameraConfig> existing, QWidget *parent)
    : QDialog(parent)
    , m_cameras(cameras)
    , m_management(std::move(management))
    , m_existing(std::move(existing))
    , m_transportKind(m_existing ? transportKindOf(m_existing->transport) : TransportKind::directRTSP)
{
    // A sheet over the settings sheet: it blocks that window only.
    setWindowModality(Qt::WindowModal);
    // An edit is titled with the camera's stored name; renaming in the field does not change the
    // title.
    setWindowTitle(m_existing ? m_existing->name : QStringLiteral("Add Camera"));
    setMinimumWidth(460);
    // updateBrandRows hides the Series and Channel rows for the starting "Custom" choice.
    // updateConfirm sets the button once it exists.
    buildRows();
    updateBrandRows();
    updateConfirm();
}

void CameraEditView::buildRows()
{
    // The kind is fixed for the dialog's life, so these rows are chosen once and never rebuilt.
    const bool direct = m_transportKind == TransportKind::directRTSP;
    const KindValues values = kindValues(m_existing);

    auto *outer = new QVBoxLayout(this);
    m_form = new QFormLayout;
    m_form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    outer->addLayout(m_form);

    m_host
        = lineEdit(m_existing ? m_existing->host : QString(), QStringLiteral("Address or rtsp:// URL"), this);
    // The filter takes Return in this field; see eventFilter.
    m_host->installEventFilter(this);
    // A paste of a whole URL into Host is spread over the fields as it arrives.
    connect(m_host, &QLineEdit::textChanged, this, &CameraEditView::hostEdited);
    FormField::addRow(m_form, QStringLiteral("Host"), m_host);

    m_username = lineEdit(m_existing ? m_existing->username : QString(), QStringLiteral("Optional"), this);
    FormField::addRow(m_form, QStringLiteral("Username"), m_username);

    // Never filled from the store: an empty field on an edit keeps the stored password.
    m_password = lineEdit(
        QString(), m_existing ? QStringLiteral("Leave blank to keep current") : QStringLiteral("Optional"),
        this);
    m_password->setEchoMode(QLineEdit::Password);
    FormField::addRow(m_form, QStringLiteral("Password"), m_password);

    // Fields every kind has, shown only for direct cameras.
    m_name = lineEdit(m_existing ? m_existing->name : QString(), QString(), this);
    // A new camera starts on port 554, which tlsToggled swaps with 322 when the secure switch
    // changes.
    m_port
        = lineEdit(m_existing ? QString::number(m_existing->port) : QStringLiteral("554"), QString(), this);
    m_useTLS = new QCheckBox(QStringLiteral("Secure connection (RTSPS)"), this);
    m_useTLS->setChecked(m_existing && m_existing->useTLS);
    // A recorder camera's ONVIF port is neither shown nor stored; starting it filled would leave
    // the form unable to save.
    m_onvifPort = lineEdit(
        direct && m_existing && m_existing->onvifPort ? QString::number(*m_existing->onvifPort) : QString(),
        QStringLiteral("Not used"), this);
    m_mainPath = lineEdit(values.mainPath, QString(), this);
    m_subPath = lineEdit(values.subPath, QString(), this);

    // For direct cameras the detection and brand rows sit between the login rows and the name.
    if (direct)
        addDirectRows();
    FormField::addRow(m_form, QStringLiteral("Name"), m_name);
    FormField::addRow(m_form, QStringLiteral("Port"), m_port);
    if (direct) {
        m_form->addRow(m_useTLS);
        FormField::addRow(m_form, QStringLiteral("ONVIF port"), m_onvifPort);
        m_form->addRow(SettingsStyle::captionLabel(
            QStringLiteral("Camera controls use ONVIF on this port. Leave it empty to use Foscam's or "
                           "Reolink's own controls; other cameras then try ONVIF on the usual ports."),
            SettingsStyle::secondary(this), this));
    } else {
        // These widgets are still created for recorder cameras so that isValid, saveValues and
        // applyPastedURL can read them whatever the kind. They are never added to the form, only
        // hidden.
        for (QWidget *unused : { static_cast<QWidget *>(m_useTLS), static_cast<QWidget *>(m_onvifPort),
                                 static_cast<QWidget *>(m_mainPath), static_cast<QWidget *>(m_subPath) })
            unused->hide();
    }
    addKindRows(values.cameraIndex);
    addReadOnlyRow(QStringLiteral("Connection"), transportKindText(m_transportKind));
    addDeviceRows(outer);

    // Connected after the switch was set from the stored camera, so opening an edit does not swap
    // its port.
    connect(m_useTLS, &QCheckBox::toggled, this, &CameraEditView::tlsToggled);
    // Each keystroke in these fields re-checks the form. The NVR channel field is hooked up in
    // addKindRows, since it exists for that kind only.
    for (QLineEdit *field : { m_host, m_username, m_password, m_name, m_port, m_onvifPort })
        connect(field, &QLineEdit::textChanged, this, &CameraEditView::updateConfirm);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancel->setAutoDefault(false);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(m_cancel);
    m_confirm = new QPushButton(m_existing ? QStringLiteral("Save") : QStringLiteral("Add"), this);
    // The default button takes Return everywhere but in Host, where eventFilter takes it first.
    m_confirm->setDefault(true);
    connect(m_confirm, &QPushButton::clicked, this, &CameraEditView::save);
    buttons->addWidget(m_confirm);
    outer->addSpacing(6);
    outer->addLayout(buttons);
}

void CameraEditView::addDirectRows()
{
    // The section is parented to this dialog, which it reads and writes through the form's
    // accessors.
    m_autoDetectSection = new AutoDetectSection(*this, m_management);
    m_autoDetect = m_autoDetectSection->button();
    m_form->addRow(m_autoDetectSection);

    m_brand = new QComboBox(this);
    // "Custom" is item 0 with an empty string as data; each preset's data is its name, which
    // selectedPreset looks up in the table.
    m_brand->addItem(QStringLiteral("Custom"), QString());
    for (const CameraBrandPreset &preset : CameraBrandPreset::all())
        m_brand->addItem(preset.name, preset.name);
    FormField::addRow(m_form, QStringLiteral("Brand"), m_brand);
    m_series = new QComboBox(this);
    FormField::addRow(m_form, QStringLiteral("Series"), m_series);
    m_brandChannel = lineEdit(QStringLiteral("1"), QString(), this);
    FormField::addRow(m_form, QStringLiteral("Channel (1-based)"), m_brandChannel);
    // The user's choices only: code that sets the pickers (a detection's match) must not reset
    // the series nor rewrite the paths it found.
    connect(m_brand, &QComboBox::activated, this, &CameraEditView::brandChosen);
    connect(m_series, &QComboBox::activated, this, &CameraEditView::seriesChosen);
    // Each edit of the channel re-resolves the chosen preset's paths for the new number.
    connect(m_brandChannel, &QLineEdit::textChanged, this, &CameraEditView::applyBrand);
}

void CameraEditView::addKindRows(const QString &cameraIndex)
{
    switch (m_transportKind) {
    case TransportKind::directRTSP:
        FormField::addRow(m_form, QStringLiteral("Main stream path"), m_mainPath);
        FormField::addRow(m_form, QStringLiteral("Sub stream path"), m_subPath);
        addSecondLensRows();
        addRenameSwitch();
        break;
    case TransportKind::nvr:
        // This field exists only for the NVR index kind; isValid and save read it for that kind
        // only.
        m_cameraIndex = lineEdit(cameraIndex, QString(), this);
        connect(m_cameraIndex, &QLineEdit::textChanged, this, &CameraEditView::updateConfirm);
        FormField::addRow(m_form, QStringLiteral("Camera channel (0-based)"), m_cameraIndex);
        m_form->addRow(SettingsStyle::captionLabel(
            QStringLiteral(
                "Host/port/username/password are the NVR's own login, not the individual camera's."),
            SettingsStyle::secondary(this), this));
        addRenameSwitch();
        break;
    case TransportKind::reolinkNVR: {
        const auto *channel = std::get_if<ReolinkNVRChannel>(&m_existing->transport);
        // The channel is stored counting from 0 and shown counting from 1, so channel 0 reads "1".
        // Widening to qint64 keeps the +1 from overflowing at int's largest value.
        addReadOnlyRow(QStringLiteral("NVR channel"), QString::number(qint64(channel->channel) + 1));
        m_form->addRow(SettingsStyle::captionLabel(
            QStringLiteral("Host and login are the NVR's; port is its RTSP port."),
            SettingsStyle::secondary(this), this));
        addRenameSwitch();
        break;
    }
    case TransportKind::lumoraNVR: {
        const auto *channel = std::get_if<LumoraNVRChannel>(&m_existing->transport);
        addReadOnlyRow(QStringLiteral("NVR camera"), channel->cameraID);
        m_form->addRow(SettingsStyle::captionLabel(
            QStringLiteral("Host and username are the NVR's; port is its RTSPS port. The saved password is a "
                           "device token made for this app — revoke it in the NVR's web page under Devices. "
                           "To renew it, add the NVR again."),
            SettingsStyle::secondary(this), this));
        // No rename switch for this kind, in line with saveValues, which never renames such a
        // camera.
        break;
    }
    }
}

void CameraEditView::addSecondLensRows()
{
    m_secondLens = new QCheckBox(QStringLiteral("Second lens, shown beside the first"), this);
    m_form->addRow(m_secondLens);
    // A new camera, or one saved without a second lens, starts with empty lens fields and the
    // switch off.
    const std::optional<LensStreams> &lens = m_existing ? m_existing->secondLens : std::nullopt;
    m_lensMainPath = lineEdit(lens ? lens->mainPath : QString(), QString(), this);
    m_lensSubPath = lineEdit(lens ? lens->subPath : QString(), QString(), this);
    FormField::addRow(m_form, QStringLiteral("Lens 2 main stream path"), m_lensMainPath);
    FormField::addRow(m_form, QStringLiteral("Lens 2 sub stream path"), m_lensSubPath);
    m_secondLens->setChecked(lens.has_value());
    // The lens path rows show only while the switch is on.
    m_form->setRowVisible(m_lensMainPath, lens.has_value());
    m_form->setRowVisible(m_lensSubPath, lens.has_value());
    // Connected after the switch was set, so the stored lens paths are not overwritten with paths
    // made from the first lens.
    connect(m_secondLens, &QCheckBox::toggled, this, &CameraEditView::secondLensToggled);
}

QLabel *CameraEditView::addReadOnlyRow(const QString &title, const QString &value)
{
    // Identifiers come from recorders: shown as they are, never as markup.
    auto *label = new QLabel(value, this);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    FormField::addRow(m_form, title, label);
    return label;
}

bool CameraEditView::isRowShown(const QWidget *field) const
{
    if (!field)
        return false;
    // A widget that is not in the form, such as a hidden recorder-kind widget, leaves row at -1
    // and counts as not shown.
    int row = -1;
    QFormLayout::ItemRole role;
    m_form->getWidgetPosition(const_cast<QWidget *>(field), &row, &role);
    return row >= 0 && m_form->isRowVisible(row);
}

QStringList CameraEditView::shownRowTitles() const
{
    QStringList titles;
    for (int row = 0; row < m_form->rowCount(); ++row) {
        if (!m_form->isRowVisible(row))
            continue;
        if (QLayoutItem *item = m_form->itemAt(row, QFormLayout::LabelRole)) {
            // Rows with no label item, or whose label is not a QLabel, such as the switch rows,
            // add no title.
            if (auto *label = qobject_cast<QLabel *>(item->widget()))
                titles.append(label->text());
        }
    }
    return titles;
}

bool CameraEditView::eventFilter(QObject *watched, QEvent *event)
{
    // Return in "Host" reads the address there; it does not also press the confirm button.
    if (watched == m_host && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            applyPastedURL();
            // The key is taken, so it reaches neither the field nor the dialog's default button.
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

// --- Size --------------------------------------------------------------------------------------

bool CameraEditView::event(QEvent *event)
{
    // The base class runs first, so the layout is already redone when fitHeight measures it.
    const bool handled = QDialog::event(event);
    // The layout has just been redone: rows were shown or hidden, or a text changed.
    if (event->type() == QEvent::LayoutRequest)
        fitHeight();
    return handled;
}

void CameraEditView::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    fitHeight();
    // The details are read once, when the form first comes on screen.
    if (!m_detailsReadAtShow) {
        m_detailsReadAtShow = true;
        startDetailsRead();
    }
}

void CameraEditView::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    // At another width the help texts wrap onto another number of lines.
    if (event->size().width() != event->oldSize().width())
        fitHeight();
}

void CameraEditView::fitHeight()
{
    // Before the first show the dialog takes its natural size by itself.
    QLayout *rows = layout();
    // m_fitting stops re-entry: setMinimumHeight and resize post their own layout and resize
    // events while the fit runs.
    if (!rows || !isVisible() || m_fitting)
        return;
    const QScopedValueRollback guard(m_fitting, true);
    const int needed
        = rows->hasHeightForWidth() ? rows->totalHeightForWidth(width()) : rows->totalSizeHint().height();
    setMinimumHeight(needed);
    // The dialog grows when it is too short. It shrinks back only when its height is still the one
    // last fitted, so a height the user dragged to stays. Fitted at 600 with a row then hidden,
    // needing 560, it becomes 560; dragged to 700, it stays at 700.
    if (height() < needed || height() == m_fittedHeight)
        resize(width(), needed);
    m_fittedHeight = needed;
}

// --- Reactions ---------------------------------------------------------------------------------

void CameraEditView::hostEdited(const QString &text)
{
    // m_applyingURL stops the re-entry when applyPastedURL writes the bare host back. Any text
    // holding "://" is tried as a URL.
    if (!m_applyingURL && text.contains(QStringLiteral("://")))
        applyPastedURL();
}

void CameraEditView::tlsToggled(bool on)
{
    // The usual ports of the two schemes follow the switch; a port of the user's own stays.
    if (on && m_port->text() == QStringLiteral("554"))
        m_port->setText(QStringLiteral("322"));
    else if (!on && m_port->text() == QStringLiteral("322"))
        m_port->setText(QStringLiteral("554"));
}

void CameraEditView::secondLensToggled(bool on)
{
    if (on) {
        // Switching the lens on fills its paths from the first lens's paths; switching it off
        // clears them.
        m_lensMainPath->setText(secondLensPath(m_mainPath->text()));
        m_lensSubPath->setText(secondLensPath(m_subPath->text()));
    } else {
        m_lensMainPath->clear();
        m_lensSubPath->clear();
    }
    m_form->setRowVisible(m_lensMainPath, on);
    m_form->setRowVisible(m_lensSubPath, on);
}

void CameraEditView::brandChosen(int index)
{
    // Choosing the brand already chosen keeps the series and the paths the user may have edited.
    if (index == m_brandIndex)
        return;
    m_brandIndex = index;
    fillSeries();
    // Matches fillSeries, which put the picker on its first series.
    m_variantIndex = 0;
    updateBrandRows();
    applyBrand();
}

void CameraEditView::seriesChosen(int index)
{
    if (index == m_variantIndex)
        return;
    m_variantIndex = index;
    updateBrandRows();
    applyBrand();
}

void CameraEditView::fillSeries()
{
    // The picker is quiet while it is refilled, so no index-change signal goes out during the
    // fill.
    const QSignalBlocker quiet(m_series);
    m_series->clear();
    if (const CameraBrandPreset *preset = selectedPreset()) {
        for (const CameraBrandPreset::Variant &variant : preset->variants)
            m_series->addItem(variant.name.value_or(QStringLiteral("Default")));
        m_series->setCurrentIndex(0);
    }
}

void CameraEditView::setBrand(const QString &brandName, int variantIndex, const QString &channel)
{
    // Recorder cameras have no brand pickers, so a detection's match does nothing.
    if (!m_brand)
        return;
    {
        const QSignalBlocker quietBrand(m_brand);
        const QSignalBlocker quietChannel(m_brandChannel);
        // "Custom" for a name the table does not hold.
        m_brandIndex = std::max(0, m_brand->findData(brandName));
        m_brand->setCurrentIndex(m_brandIndex);
        fillSeries();
        const QSignalBlocker quietSeries(m_series);
        // With all three widgets' signals blocked, neither seriesChosen nor applyBrand runs, and
        // the paths the detection wrote stay.
        m_series->setCurrentIndex(variantIndex);
        m_variantIndex = variantIndex;
        m_brandChannel->setText(channel);
    }
    // Called after the blockers are gone, so the Series and Channel rows follow the new choice.
    updateBrandRows();
}

bool CameraEditView::canAutoDetect() const
{
    // Only direct cameras have a detection section; for the others this is always false.
    return m_autoDetectSection && m_autoDetectSection->canAutoDetect();
}

void CameraEditView::autoDetect()
{
    if (m_autoDetectSection)
        m_autoDetectSection->autoDetect();
}

void CameraEditView::updateBrandRows()
{
    if (!m_brand)
        return;
    const CameraBrandPreset *preset = selectedPreset();
    const std::optional<CameraBrandPreset::Variant> variant = selectedVariant();
    // The Series row shows only for a preset with two or more variants, and the Channel row only
    // when the chosen variant uses a channel.
    m_form->setRowVisible(m_series, preset && preset->variants.size() >= 2);
    m_form->setRowVisible(m_brandChannel, variant && variant->usesChannel());
}

void CameraEditView::updateConfirm()
{
    if (!m_confirm)
        return; // still building the form
    // The button also stays off while device steps are saving, so a second press cannot start a
    // second save.
    m_confirm->setEnabled(isValid() && !m_saving);
}

// --- Brand presets -----------------------------------------------------------------------------

const CameraBrandPreset *CameraEditView::selectedPreset() const
{
    if (!m_brand)
        return nullptr;
    // The chosen item's data is looked up by preset name; with no match the result is null.
    const QString name = m_brand->currentData().toString();
    const QList<CameraBrandPreset> &all = CameraBrandPreset::all();
    const auto found = std::find_if(all.cbegin(), all.cend(),
                                    [&](const CameraBrandPreset &preset) { return preset.name == name; });
    return found == all.cend() ? nullptr : &*found;
}

std::optional<CameraBrandPreset::Variant> CameraEditView::selectedVariant() const
{
    const CameraBrandPreset *preset = selectedPreset();
    const int index = m_series ? m_series->currentIndex() : -1;
    // Null for no preset, no series chosen or a series index past the preset's list.
    if (!preset || index < 0 || index >= preset->variants.size())
        return std::nullopt;
    return preset->variants[index];
}

void CameraEditView::applyBrand()
{
    const std::optional<CameraBrandPreset::Variant> variant = selectedVariant();
    if (!variant)
        return;
    // Numbers beyond int are held at its ends; the resolver copes with either end.
    const std::optional<qint64> typed = readInteger(m_brandChannel->text());
    // Empty or non-numeric text gives channel 1; "99999999999" gives int's largest value.
    const int channel = typed
        ? int(std::clamp<qint64>(*typed, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()))
        : 1;
    const QString mainPath = CameraBrandPreset::resolve(variant->mainPath, channel);
    const QString subPath
        = variant->subPath.isEmpty() ? mainPath : CameraBrandPreset::resolve(variant->subPath, channel);
    // The paths already hold this series: the sub path and port the user may have changed stay.
    if (mainPath == m_mainPath->text())
        return;
    m_mainPath->setText(mainPath);
    m_subPath->setText(subPath);
    // The port field is changed only for a variant whose port is not 554, so a preset on the usual
    // port keeps the port the user typed.
    if (variant->port != 554)
        m_port->setText(QString::number(variant->port));
}

// --- Reading the fields ------------------------------------------------------------------------

std::optional<quint16> CameraEditView::onvifPortNumber() const
{
    if (m_transportKind != TransportKind::directRTSP)
        return std::nullopt;
    // Unlike the RTSP port, the ONVIF field has its blanks trimmed first.
    const std::optional<quint16> port = readPort(trimmedBlanks(m_onvifPort->text()));
    // 0 counts as no ONVIF port, the same as an empty field.
    if (!port || *port == 0)
        return std::nullopt;
    return port;
}

std::optional<LensStreams> CameraEditView::savedSecondLens() const
{
    if (m_transportKind != TransportKind::directRTSP || !m_secondLens->isChecked())
        return std::nullopt;
    const QString main = trimmedBlanks(m_lensMainPath->text());
    // A lens without a main path is not saved, even with the switch on.
    if (main.isEmpty())
        return std::nullopt;
    const QString sub = trimmedBlanks(m_lensSubPath->text());
    // An empty lens sub path falls back to the lens's main path.
    return LensStreams { main, sub.isEmpty() ? main : sub };
}

bool CameraEditView::isValid() const
{
    // The name is not trimmed, so a single blank passes this check.
    if (m_name->text().isEmpty())
        return false;
    // An address or a plain host name: the host ends up in request lines and URLs.
    const QString host = m_host->text().trimmed();
    if (host.isEmpty() || !HostName::isAcceptable(host))
        return false;
    if (!readPort(m_port->text()))
        return false;
    if (!trimmedBlanks(m_onvifPort->text()).isEmpty() && !onvifPortNumber())
        return false;
    // A new camera with a user name needs a password. On an edit a blank field keeps the stored
    // one.
    if (!m_existing && !m_username->text().isEmpty() && m_password->text().isEmpty())
        return false;
    if (m_transportKind == TransportKind::nvr) {
        const std::optional<qint64> index = readInteger(m_cameraIndex->text());
        // The channel must be from 0 to 31 inclusive.
        if (!index || *index < 0 || *index > 31)
            return false;
    }
    return true;
}

bool CameraEditView::applyPastedURL()
{
    // Returns false, and changes nothing, when the whole host text is not an RTSP URL.
    const std::optional<RTSPURL> url = RTSPURL::parse(m_host->text());
    if (!url)
        return false;
    {
        // setText() also drops the field's undo history, which held the password.
        m_applyingURL = true;
        m_host->setText(url->host);
        m_applyingURL = false;
    }
    if (url->secure) {
        m_port->setText(url->port ? QString::number(*url->port) : QStringLiteral("322"));
        // After the port, so that an explicit 554 turns into 322 as a typed 554 does.
        m_useTLS->setChecked(true);
    } else if (url->port) {
        // An rtsp:// address does not switch RTSPS off.
        m_port->setText(QString::number(*url->port));
    }
    if (!url->username.isEmpty())
        m_username->setText(url->username);
    if (!url->password.isEmpty())
        m_password->setText(url->password);
    // One path is all a URL carries, so both streams use it.
    if (!url->path.isEmpty()) {
        m_mainPath->setText(url->path);
        m_subPath->setText(url->path);
    }
    return true;
}

// --- The device's password ---------------------------------------------------------------------

QCoro::Task<std::optional<QString>> CameraEditView::effectivePassword() const
{
    // On an edit the camera's id goes along, so a blank field reads the stored password.
    return effectivePassword(m_password->text(), m_existing ? std::optional(m_existing->id) : std::nullopt,
                             m_cameras.credentialStore());
}

// The parameters are taken by value, so the coroutine frame keeps its own copies and the dialog
// may close while the store is read.
QCoro::Task<std::optional<QString>> CameraEditView::effectivePassword(QString typed,
                                                                      std::optional<QUuid> cameraID,
                                                                      std::shared_ptr<CredentialStore> store)
{
    // A typed password always wins over the stored one.
    if (!typed.isEmpty())
        co_return typed;
    // A new camera, or no store, gives no password rather than an error.
    if (!cameraID || !store)
        co_return std::nullopt;
    const SecretRead read = co_await store->readPassword(*cameraID);
    // A store that cannot be read is not a camera without a password.
    if (!read)
        throw ManagementError::storeUnreadable(read.error().message);
    co_return read.value();
}

// --- Saving ------------------------------------------------------------------------------------

void CameraEditView::save()
{
    const std::optional<quint16> port = readPort(m_port->text());
    // The m_saving guard turns away a save while the device steps of an earlier one are still
    // running.
    if (!port || !isValid() || m_saving)
        return;
    // Direct RTSP is the starting point; the other kinds replace it below.
    CameraTransport transport = DirectRTSP { m_mainPath->text(), m_subPath->text() };
    switch (m_transportKind) {
    case TransportKind::directRTSP:
        break;
    case TransportKind::nvr:
        // isValid has already checked the channel against 0 to 31, so the fallback of 0 is not
        // reached here.
        transport = NVRChannelIndex { int(readInteger(m_cameraIndex->text()).value_or(0)) };
        break;
    case TransportKind::reolinkNVR:
    case TransportKind::lumoraNVR:
        // The recorder's channel record is the recorder's: kept exactly.
        if (m_existing)
            transport = m_existing->transport;
        break;
    }
    // With a device step due, the steps run first and commit when they succeed.
    if (startDeviceSteps(saveValues(*port, transport)))
        return;
    commit(*port, transport);
}

CameraSaveValues CameraEditView::saveValues(quint16 port, const CameraTransport &transport) const
{
    CameraConfig camera;
    // A new camera gets a fresh id each time this runs; an edit keeps its stored id.
    camera.id = m_existing ? m_existing->id : QUuid::createUuid();
    camera.name = m_name->text();
    camera.host = m_host->text().trimmed();
    camera.port = port;
    camera.username = m_username->text();
    camera.transport = transport;
    // The TLS setting comes from the switch for direct cameras, is fixed off for the NVR kinds,
    // and is fixed on for the last kind.
    switch (m_transportKind) {
    case TransportKind::directRTSP:
        camera.useTLS = m_useTLS->isChecked();
        break;
    case TransportKind::nvr:
    case TransportKind::reolinkNVR:
        camera.useTLS = false;
        break;
    case TransportKind::lumoraNVR:
        camera.useTLS = true;
        break;
    }
    camera.onvifPort = onvifPortNumber();
    camera.secondLens = savedSecondLens();

    CameraSaveValues values;
    values.record = camera;
    values.existing = m_existing;
    values.typedPassword = m_password->text();
    if (m_existing) {
        // The device is reached as stored by name, with the connection values of the form.
        values.device = camera;
        values.device.name = m_existing->name;
        // For recorder kinds the switch is hidden but still holds the stored setting, so the
        // device is reached as before.
        values.device.useTLS = m_useTLS->isChecked();
        values.device.onvifPort.reset();
        values.device.secondLens.reset();
        // The rename is sent only when the switch exists, is on, and shouldOfferRename still holds
        // for the stored camera.
        if (m_transportKind != TransportKind::lumoraNVR && m_renameSwitch && m_renameSwitch->isChecked()
            && shouldOfferRename(*m_existing))
            values.renameTo = m_name->text();
        values.overlay = overlayChange();
    }
    return values;
}

void CameraEditView::commit(quint16 port, const CameraTransport &transport)
{
    const CameraSaveValues values = saveValues(port, transport);
    const std::optional<QString> failure = store(m_cameras, values);
    // The dialog closes even when the password could not be stored; the failure is reported after
    // it has closed.
    accept();
    if (!failure)
        return;
    // A callback the owner set takes the place of the signal.
    if (m_reportPasswordFailure)
        m_reportPasswordFailure(values.record, *failure);
    else
        Q_EMIT passwordNotSaved(values.record, *failure);
}

std::optional<QString> CameraEditView::store(CameraList &cameras, const CameraSaveValues &values)
{
    const CameraConfig &camera = values.record;
    // Saving is how the user accepts a device's new certificate: the pins of its host go before
    // the model starts the camera's new source. An edit that moved the camera elsewhere also lets
    // go of the old host's pins, unless another camera still uses that host.
    cameras.forgetTrustedCertificates(camera.host);
    // The two hosts are compared through TrustStore::key with port 0.
    if (values.existing && TrustStore::key(values.existing->host, 0) != TrustStore::key(camera.host, 0)) {
        const QString oldKey = TrustStore::key(values.existing->host, 0);
        const QList<CameraConfig> &configured = cameras.cameras();
        const bool stillUsed
            = std::any_of(configured.cbegin(), configured.cend(), [&](const CameraConfig &other) {
                  // The camera itself is left out, since the list still holds it under its old
                  // host.
                  return other.id != camera.id && TrustStore::key(other.host, 0) == oldKey;
              });
        if (!stillUsed)
            cameras.forgetTrustedCertificates(values.existing->host);
    }

    const QString &password = values.typedPassword;
    // An edit with a blank password passes none, which keeps the stored one. An add passes the
    // text even when it is empty.
    const std::optional<SecretStoreError> failure = values.existing
        ? cameras.updateCamera(camera, password.isEmpty() ? std::nullopt : std::optional(password))
        : cameras.addCamera(camera, password);
    if (failure)
        return failure->message;
    return std::nullopt;
}

} // namespace daze

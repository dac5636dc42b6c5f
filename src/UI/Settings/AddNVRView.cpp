#include "UI/Settings/AddNVRView.h"

#include "UI/Settings/SettingsStyle.h"
#include "UI/Widgets/FormField.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace daze {

namespace {

using Vendor = AddNVRModel::Vendor;

// The most a list takes of the sheet's height before it scrolls.
constexpr int kListHeight = 280;

// A button text shows "&" as a mnemonic marker; a recorder's name is shown as it is.
QString literalButtonText(QString text)
{
    return text.replace(u'&', QStringLiteral("&&"));
}

void setText(QLineEdit *field, const QString &text)
{
    if (field->text() == text)
        return;
    const QSignalBlocker quiet(field);
    field->setText(text);
}

} // namespace

AddNVRView::AddNVRView(AppModel &model, QWidget *parent)
    : QDialog(parent)
    , m_state(new AddNVRModel(model, this))
{
    // A sheet over the settings sheet: it blocks that window only.
    setWindowModality(Qt::WindowModal);
    setWindowTitle(QStringLiteral("Add NVR"));
    setMinimumWidth(420);
    buildForm();
    connect(m_state, &AddNVRModel::changed, this, &AddNVRView::render);
    connect(m_state, &AddNVRModel::dismissRequested, this, &QDialog::accept);
    connect(m_state, &AddNVRModel::passwordNotSaved, this, &AddNVRView::passwordNotSaved);
    render();
}

void AddNVRView::buildForm()
{
    auto *outer = new QVBoxLayout(this);
    m_form = new QFormLayout;
    m_form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    outer->addLayout(m_form);

    // The segmented picker: one exclusive button per vendor, in the vendors' order.
    auto *segments = new QWidget(this);
    auto *segmentRow = new QHBoxLayout(segments);
    segmentRow->setContentsMargins(0, 0, 0, 0);
    segmentRow->setSpacing(0);
    m_vendors = new QButtonGroup(this);
    m_vendors->setExclusive(true);
    for (Vendor vendor : AddNVRModel::allVendors()) {
        auto *segment = new QToolButton(segments);
        segment->setText(AddNVRModel::vendorText(vendor));
        segment->setCheckable(true);
        segment->setAutoRaise(false);
        segment->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        m_vendors->addButton(segment, int(vendor));
        segmentRow->addWidget(segment);
    }
    connect(m_vendors, &QButtonGroup::idClicked, this, [this](int id) { m_state->setVendor(Vendor(id)); });
    FormField::addRow(m_form, QStringLiteral("NVR"), segments);

    auto field = [this](const QString &title) {
        auto *edit = new QLineEdit(this);
        edit->setAccessibleName(title);
        return edit;
    };
    m_host = field(QStringLiteral("NVR Host"));
    FormField::addRow(m_form, QStringLiteral("NVR Host"), m_host);
    m_port = field(QStringLiteral("Port"));
    m_portLabel = FormField::addRow(m_form, QStringLiteral("Port"), m_port);
    m_username = field(QStringLiteral("Username"));
    FormField::addRow(m_form, QStringLiteral("Username"), m_username);
    m_password = field(QStringLiteral("Password"));
    m_password->setEchoMode(QLineEdit::Password);
    FormField::addRow(m_form, QStringLiteral("Password"), m_password);
    connect(m_host, &QLineEdit::textEdited, m_state, &AddNVRModel::setHost);
    connect(m_port, &QLineEdit::textEdited, m_state, &AddNVRModel::setPort);
    connect(m_username, &QLineEdit::textEdited, m_state, &AddNVRModel::setUsername);
    connect(m_password, &QLineEdit::textEdited, m_state, &AddNVRModel::setPassword);

    // The list of an answer, or the certificate view; rebuilt when the answer changes.
    m_section = new QWidget(this);
    m_sectionLayout = new QVBoxLayout(m_section);
    m_sectionLayout->setContentsMargins(0, 0, 0, 0);
    m_sectionLayout->setSpacing(6);
    outer->addWidget(m_section, 1);

    auto *status = new QHBoxLayout;
    status->setSpacing(6);
    m_spinner = new QProgressBar(this);
    m_spinner->setRange(0, 0); // busy
    m_spinner->setTextVisible(false);
    m_spinner->setFixedSize(48, 10);
    m_status = SettingsStyle::captionLabel(QString(), SettingsStyle::secondary(this), this);
    status->addWidget(m_spinner, 0, Qt::AlignVCenter);
    status->addWidget(m_status, 1, Qt::AlignVCenter);
    outer->addLayout(status);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_close = new QPushButton(QStringLiteral("Close"), this);
    m_close->setAutoDefault(false);
    connect(m_close, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(m_close);
    // Return presses it, whatever it is now.
    m_main = new QPushButton(this);
    m_main->setDefault(true);
    connect(m_main, &QPushButton::clicked, m_state, &AddNVRModel::pressMainButton);
    buttons->addWidget(m_main);
    outer->addSpacing(6);
    outer->addLayout(buttons);
}

QAbstractButton *AddNVRView::vendorSegment(Vendor vendor) const
{
    return m_vendors->button(int(vendor));
}

QString AddNVRView::portRowTitle() const
{
    return m_form->isRowVisible(m_port) ? m_portLabel->text() : QString();
}

QStringList AddNVRView::rowCaptions(int row) const
{
    QStringList texts;
    for (const QLabel *label : m_rowCaptions.value(row))
        texts << label->text();
    return texts;
}

bool AddNVRView::isSpinning() const
{
    return m_spinner->isVisibleTo(const_cast<AddNVRView *>(this));
}

void AddNVRView::render()
{
    const AddNVRModel &state = *m_state;
    m_vendors->button(int(state.vendor()))->setChecked(true);

    const bool hasPort = state.vendor() != Vendor::reolink;
    m_form->setRowVisible(m_port, hasPort);
    const QString portTitle
        = state.vendor() == Vendor::lumora ? QStringLiteral("HTTPS port") : QStringLiteral("Port");
    m_portLabel->setText(portTitle);
    m_port->setAccessibleName(portTitle);
    setText(m_host, state.host());
    setText(m_port, state.port());
    setText(m_username, state.username());
    setText(m_password, state.password());

    if (state.answerGeneration() != m_shownGeneration || state.vendor() != m_shownVendor)
        rebuildSection();
    else
        syncRows();

    using Kind = AddNVRModel::DiscoveryState::Kind;
    m_spinner->setVisible(state.state().kind == Kind::discovering);
    m_status->setText(state.statusText());
    QPalette palette = m_status->palette();
    palette.setColor(QPalette::WindowText,
                     state.state().kind == Kind::failed ? SettingsStyle::error()
                                                        : SettingsStyle::secondary(this));
    m_status->setPalette(palette);
    m_status->setVisible(state.state().kind != Kind::idle);

    const AddNVRModel::MainButton button = state.mainButton();
    m_main->setText(button.title);
    m_main->setEnabled(button.enabled);
}

void AddNVRView::rebuildSection()
{
    m_shownGeneration = m_state->answerGeneration();
    m_shownVendor = m_state->vendor();
    while (QLayoutItem *item = m_sectionLayout->takeAt(0)) {
        if (QWidget *widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    m_header = nullptr;
    m_footer = nullptr;
    m_scroll = nullptr;
    m_rows.clear();
    m_rowCaptions.clear();
    m_rowChosen.clear();
    m_certificateTexts.clear();

    AddNVRModel *state = m_state;
    switch (state->vendor()) {
    case Vendor::foscam:
        if (const auto &answer = state->foscamAnswer()) {
            buildList(AddNVRModel::foscamHeader(answer->discovery), QString());
            for (const FoscamNVRChannel &channel : answer->discovery.channels) {
                const int index = channel.index;
                addRow(
                    AddNVRModel::foscamRowTitle(channel),
                    channel.alreadyAdded ? QStringList { QStringLiteral("Already added") } : QStringList(),
                    [state, index] { return state->selectedFoscamChannels().contains(index); },
                    [state, index](bool on) { state->setFoscamChannelChosen(index, on); },
                    !channel.alreadyAdded);
            }
        }
        break;
    case Vendor::reolink:
        if (const auto &answer = state->reolinkAnswer()) {
            buildList(AddNVRModel::reolinkHeader(answer->discovery), AddNVRModel::kReolinkFooter);
            for (const ReolinkNVRDiscovery::Channel &channel : answer->discovery.channels) {
                if (!channel.online)
                    continue;
                const qint64 index = channel.index;
                addRow(
                    AddNVRModel::reolinkRowTitle(channel), { AddNVRModel::reolinkRowSummary(channel) },
                    [state, index] { return state->selectedChannels().contains(index); },
                    [state, index](bool on) { state->setReolinkChannelChosen(index, on); }, true);
            }
        }
        break;
    case Vendor::lumora:
        if (const auto &answer = state->lumoraDiscovery()) {
            buildList(AddNVRModel::lumoraHeader(*answer), AddNVRModel::kLumoraFooter);
            for (const LumoraNVRAPI::Camera &camera : answer->cameras) {
                const QString id = camera.id;
                addRow(
                    camera.name, { AddNVRModel::lumoraSummary(camera) },
                    [state, id] { return state->selectedLumoraCameras().contains(id); },
                    [state, id](bool on) { state->setLumoraCameraChosen(id, on); }, true);
            }
        } else if (const auto &certificate = state->lumoraCertificate()) {
            buildCertificate(*certificate);
        }
        break;
    }
    if (m_scroll) {
        // The list scrolls past a few hundred points; short lists take their own height.
        QWidget *inner = m_scroll->widget();
        inner->adjustSize();
        m_scroll->setFixedHeight(std::min(inner->sizeHint().height() + 2, kListHeight));
        m_sectionLayout->insertWidget(1, m_scroll);
    }
    m_section->setVisible(m_sectionLayout->count() > 0);
    if (isVisible())
        adjustSize();
}

void AddNVRView::buildList(const QString &header, const QString &footer)
{
    m_header = SettingsStyle::captionLabel(header, SettingsStyle::secondary(this), m_section);
    m_sectionLayout->addWidget(m_header);
    m_scroll = new QScrollArea(m_section);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *inner = new QWidget(m_scroll);
    auto *rows = new QVBoxLayout(inner);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(6);
    rows->addStretch(1);
    m_scroll->setWidget(inner);
    if (!footer.isEmpty()) {
        m_footer = SettingsStyle::captionLabel(footer, SettingsStyle::secondary(this), m_section);
        m_sectionLayout->addWidget(m_footer);
    }
}

QCheckBox *AddNVRView::addRow(const QString &title, const QStringList &captions, std::function<bool()> chosen,
                              std::function<void(bool)> choose, bool enabled)
{
    QWidget *inner = m_scroll->widget();
    auto *rows = static_cast<QVBoxLayout *>(inner->layout());
    auto *row = new QWidget(inner);
    auto *stack = new QVBoxLayout(row);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(1);
    auto *box = new QCheckBox(literalButtonText(title), row);
    box->setChecked(chosen());
    connect(box, &QCheckBox::toggled, this, [choose](bool on) { choose(on); });
    stack->addWidget(box);
    QList<QLabel *> labels;
    const int indent = box->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, box)
        + box->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, box);
    for (const QString &caption : captions) {
        // A channel the recorder described no stream of has a title alone.
        if (caption.isEmpty())
            continue;
        QLabel *label = SettingsStyle::captionLabel(caption, SettingsStyle::secondary(this), row);
        // One line each: wrapping labels make every row's height depend on its width, which costs
        // a layout pass per row on lists of hundreds.
        label->setWordWrap(false);
        label->setContentsMargins(indent, 0, 0, 0);
        stack->addWidget(label);
        labels << label;
    }
    row->setEnabled(enabled);
    rows->insertWidget(rows->count() - 1, row);
    m_rows << box;
    m_rowCaptions << labels;
    m_rowChosen << std::move(chosen);
    return box;
}

void AddNVRView::buildCertificate(const LumoraNVRAPI::PresentedCertificate &certificate)
{
    QLabel *intro = SettingsStyle::captionLabel(AddNVRModel::certificateIntro(certificate.trustedByCA),
                                                SettingsStyle::secondary(this), m_section);
    // Exactly as received, selectable so it can be copied and compared.
    auto *fingerprint = new QLabel(certificate.fingerprint, m_section);
    fingerprint->setTextFormat(Qt::PlainText);
    fingerprint->setWordWrap(true);
    fingerprint->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    const QFont caption = SettingsStyle::caption(this);
    if (caption.pointSizeF() > 0)
        mono.setPointSizeF(caption.pointSizeF());
    else if (caption.pixelSize() > 0)
        mono.setPixelSize(caption.pixelSize());
    fingerprint->setFont(mono);
    QLabel *note = SettingsStyle::captionLabel(AddNVRModel::kCertificateNote, SettingsStyle::secondary(this),
                                               m_section);
    for (QLabel *label : { intro, fingerprint, note }) {
        m_sectionLayout->addWidget(label);
        m_certificateTexts << label;
    }
}

void AddNVRView::syncRows()
{
    for (int i = 0; i < m_rows.size(); ++i) {
        const bool on = m_rowChosen[i]();
        if (m_rows[i]->isChecked() != on) {
            const QSignalBlocker quiet(m_rows[i]);
            m_rows[i]->setChecked(on);
        }
    }
}

} // namespace daze

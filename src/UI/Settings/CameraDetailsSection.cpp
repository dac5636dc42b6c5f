/*
 * Shows the camera form's device details under a divider, in one of four states handed in through
 * showState. Those states are a busy row with an indeterminate bar, a password hint, a failure
 * with Retry, or a form of label/value rows followed by the overlay switches. Every widget is
 * built once in the constructor. showState then only changes what is visible, sets the message and
 * rebuilds the rows. Retry only emits retryRequested, and the owner decides the next state.
 * messageText, shownRows and switchesShown read back what is visible, going by isHidden.
 */
#include "UI/Settings/CameraDetailsSection.h"

#include "UI/Settings/SettingsStyle.h"
#include "UI/Widgets/FormField.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace daze {

// Members are set up in their declaration order, which puts m_busy before m_busyText, the label
// inside it, and m_rowsBox before m_rows, the layout it owns.
CameraDetailsSection::CameraDetailsSection(QWidget *parent)
    : QWidget(parent)
    , m_busy(new QWidget(this))
    , m_busyText(SettingsStyle::captionLabel(QStringLiteral("Reading the camera's details…"),
                                             SettingsStyle::secondary(this), m_busy))
    , m_message(SettingsStyle::captionLabel(QString(), SettingsStyle::secondary(this), this))
    , m_retry(new QPushButton(QStringLiteral("Retry"), this))
    , m_rowsBox(new QWidget(this))
    , m_rows(new QFormLayout(m_rowsBox))
    , m_showName(new QCheckBox(QStringLiteral("Show camera name in the video"), this))
    , m_showTime(new QCheckBox(QStringLiteral("Show date and time in the video"), this))
    , m_overlayHelp(SettingsStyle::captionLabel(
          QStringLiteral("Burned into the picture the camera streams and records."),
          SettingsStyle::secondary(this), this))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);

    auto *busy = new QHBoxLayout(m_busy);
    busy->setContentsMargins(0, 0, 0, 0);
    busy->setSpacing(6);
    auto *spinner = new QProgressBar(m_busy);
    // A range of 0 to 0 makes the bar indeterminate: it shows motion instead of a fill.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(32, 8);
    busy->addWidget(spinner, 0, Qt::AlignVCenter);
    busy->addWidget(m_busyText, 1, Qt::AlignVCenter);
    column->addWidget(m_busy);

    // The hint or failure text can be selected, so a failure message can be copied.
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(m_message);
    m_retry->setAutoDefault(false);
    // Retry only forwards the click as retryRequested; this section does not change its own state.
    connect(m_retry, &QPushButton::clicked, this, &CameraDetailsSection::retryRequested);
    column->addWidget(m_retry, 0, Qt::AlignLeft);

    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    // A row whose label and value do not fit side by side puts the value under its label.
    m_rows->setRowWrapPolicy(QFormLayout::WrapLongRows);
    column->addWidget(m_rowsBox);
    column->addWidget(m_showName);
    column->addWidget(m_showTime);
    column->addWidget(m_overlayHelp);

    // The section starts in Idle, so the password hint shows until the form hands in another
    // state.
    showState(CameraDetailsState::Idle {});
}

void CameraDetailsSection::showState(const CameraDetailsState::State &state)
{
    using namespace CameraDetailsState;
    const auto *loaded = std::get_if<Loaded>(&state);
    const auto *failed = std::get_if<Failed>(&state);
    m_busy->setVisible(std::holds_alternative<Loading>(state));
    m_retry->setVisible(failed != nullptr);
    if (failed)
        m_message->setText(QStringLiteral("Couldn't read the camera's details: ") + failed->message);
    else if (std::holds_alternative<Idle>(state))
        m_message->setText(QStringLiteral("Enter the password to read the camera's details."));
    else
        m_message->clear();
    // The message line shows for Failed and Idle only. Loading shows the busy row instead, and
    // Loaded shows the rows.
    m_message->setVisible(failed || std::holds_alternative<Idle>(state));

    // Rows are rebuilt from scratch for every state, so a reload with fewer rows leaves none
    // stale, and any state but Loaded leaves the form empty.
    clearRows();
    if (loaded) {
        for (const CameraDetails::Row &row : loaded->details.rows) {
            // Every row is shown, also one whose label repeats an earlier one.
            auto *value = new QLabel(row.value, m_rowsBox);
            value->setTextFormat(Qt::PlainText);
            value->setWordWrap(true);
            value->setTextInteractionFlags(Qt::TextSelectableByMouse);
            FormField::addRow(m_rows, row.label, value);
        }
    }
    m_rowsBox->setVisible(loaded != nullptr);
    // The switches and their help appear only for a loaded state whose details carry an overlay.
    // In every other state they are hidden, even though the form may have set them.
    const bool overlay = loaded && loaded->details.overlay.has_value();
    for (QWidget *piece : { static_cast<QWidget *>(m_showName), static_cast<QWidget *>(m_showTime),
                            static_cast<QWidget *>(m_overlayHelp) })
        piece->setVisible(overlay);
}

void CameraDetailsSection::clearRows()
{
    // removeRow also deletes the row's label and value widgets, so repeated loads do not pile up
    // labels.
    while (m_rows->rowCount() > 0)
        m_rows->removeRow(0);
}

QString CameraDetailsSection::messageText() const
{
    // The busy text wins while loading; otherwise the message, or empty once loaded.
    if (!m_busy->isHidden())
        return m_busyText->text();
    return m_message->isHidden() ? QString() : m_message->text();
}

QList<CameraDetails::Row> CameraDetailsSection::shownRows() const
{
    QList<CameraDetails::Row> rows;
    // A hidden rows box reads as no rows, even while old rows are still in it.
    if (m_rowsBox->isHidden())
        return rows;
    for (int i = 0; i < m_rows->rowCount(); ++i) {
        const QLayoutItem *label = m_rows->itemAt(i, QFormLayout::LabelRole);
        const QLayoutItem *field = m_rows->itemAt(i, QFormLayout::FieldRole);
        // A row with no label item, or one that is not a QLabel, gives an empty title rather than
        // being skipped.
        const auto *title = label ? qobject_cast<QLabel *>(label->widget()) : nullptr;
        const auto *value = field ? qobject_cast<QLabel *>(field->widget()) : nullptr;
        rows.append({ title ? title->text() : QString(), value ? value->text() : QString() });
    }
    return rows;
}

bool CameraDetailsSection::switchesShown() const
{
    return !m_showName->isHidden();
}

} // namespace daze

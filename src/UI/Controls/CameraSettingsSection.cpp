/*
 * Builds the "Camera" section of the control panel from the panel model's list of settings, one
 * row per setting, whose widget depends on which alternative its value holds: a check box, a row
 * of segment buttons, a SettingLevelRow slider with step buttons, or a button that asks before
 * sounding the siren. rebuild() runs on every settingsChanged; it drops rows whose setting
 * vanished or changed kind, makes the missing ones, refreshes each from the model with signals
 * blocked, and orders them as the model does. Changes the user makes go straight to
 * PTZPanelModel::change.
 */
#include "UI/Controls/CameraSettingsSection.h"

#include "App/PTZPanelModel.h"
#include "UI/Controls/ContinuousSlider.h"
#include "UI/Controls/ControlValues.h"
#include "UI/Controls/PressableControl.h"
#include "UI/Controls/SliderStepButton.h"
#include "UI/Widgets/Icons.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

namespace daze {

namespace {

// Must follow the order of the alternatives in CameraSetting::Value: kindOf is the variant's
// index, and levelKind leads makeRow to std::get<Level>.
enum Kind { toggleKind, choiceKind, levelKind, actionKind };

int kindOf(const CameraSetting::Value &value)
{
    return int(value.index());
}

// The symbol and the title side by side.
QWidget *labelWidget(CameraSettingID id, QWidget *parent)
{
    auto *label = new QWidget(parent);
    auto *row = new QHBoxLayout(label);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    // Title and symbol come from the same table the section uses for its own rows.
    const auto [title, symbol] = CameraSettingsSection::label(id);
    auto *icon = new QLabel(label);
    // Drawn at the widget's device pixel ratio, so the 14×14 symbol stays sharp on high-density
    // screens.
    icon->setPixmap(
        Icons::pixmap(symbol, QSize(14, 14), PressableControl::primary(*label), label->devicePixelRatioF()));
    auto *text = new QLabel(title, label);
    // Plain text, so a title is never read as markup.
    text->setTextFormat(Qt::PlainText);
    row->addWidget(icon);
    row->addWidget(text, 1);
    return label;
}

} // namespace

// ---- level row ----------------------------------------------------------------------------

SettingLevelRow::SettingLevelRow(PTZPanelModel &panel, CameraSettingID id, CameraSetting::Level level,
                                 Clock &clock, QWidget *parent)
    : QWidget(parent)
    , m_panel(&panel)
    , m_id(id)
    , m_level(level)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    column->addWidget(labelWidget(id, this));
    auto *row = new QHBoxLayout;
    row->setSpacing(6);
    m_less = new SliderStepButton(
        QStringLiteral("minus"), QStringLiteral("Less"), [this](int) { nudge(-5); }, clock, this);
    m_slider = new ContinuousSlider(this);
    m_more = new SliderStepButton(
        QStringLiteral("plus"), QStringLiteral("More"), [this](int) { nudge(+5); }, clock, this);
    row->addWidget(m_less);
    row->addWidget(m_slider, 1);
    row->addWidget(m_more);
    column->addLayout(row);

    m_slider->setValueRange(level.range);
    m_slider->setShownValue(level.current);
    // A level is sent once, when the user lets go: a camera need not hear every step of a drag.
    connect(m_slider, &ContinuousSlider::moved, this, &SettingLevelRow::updateHelp);
    connect(m_slider, &ContinuousSlider::finished, this, [this](double value) {
        updateHelp();
        // The slider's real value is rounded and clamped into the current range by ControlValues
        // before it goes out, and the model gets the range together with the level.
        if (m_panel)
            m_panel->change(
                m_id,
                CameraSetting::Level { ControlValues::clamped(ControlValues::rounded(value), m_level.range),
                                       m_level.range });
    });
    updateHelp();
}

double SettingLevelRow::value() const
{
    return m_slider->realValue();
}

bool SettingLevelRow::isDragging() const
{
    return m_slider->isDragging();
}

void SettingLevelRow::setLevel(CameraSetting::Level level)
{
    // Compared before m_level is replaced; a change of range alone does not move the knob.
    const bool moved = level.current != m_level.current;
    if (level.range != m_level.range)
        m_slider->setValueRange(level.range);
    m_level = level;
    // While the user drags, an update from the model must not pull the knob from under the
    // pointer; m_level is stored anyway, so the release and the step buttons use the new range.
    if (moved && !m_slider->isDragging()) {
        m_slider->setShownValue(level.current);
        updateHelp();
    }
}

void SettingLevelRow::nudge(int delta)
{
    // Steps from the slider's current value, not from m_level.current, then clamps into the range
    // before showing and sending it.
    const int level
        = ControlValues::clamped(ControlValues::rounded(m_slider->realValue()) + delta, m_level.range);
    m_slider->setShownValue(level);
    updateHelp();
    if (m_panel)
        m_panel->change(m_id, CameraSetting::Level { level, m_level.range });
}

void SettingLevelRow::updateHelp()
{
    const QString help = QStringLiteral("%1: %2")
                             .arg(CameraSettingsSection::label(m_id).first)
                             .arg(ControlValues::rounded(m_slider->realValue()));
    // The tooltip is escaped and wrapped in qt tags, so it is shown as rich text with the title's
    // characters taken literally; the accessible name gets the bare text.
    m_slider->setToolTip(QStringLiteral("<qt>%1</qt>").arg(help.toHtmlEscaped()));
    m_slider->setAccessibleName(help);
}

// ---- section ------------------------------------------------------------------------------

CameraSettingsSection::CameraSettingsSection(PTZPanelModel &panel, Clock &clock, QWidget *parent)
    : QWidget(parent)
    , m_panel(&panel)
    , m_clock(clock)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto *heading = new QLabel(QStringLiteral("Camera"), this);
    heading->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(heading);
    m_rowsLayout = new QVBoxLayout;
    m_rowsLayout->setSpacing(8);
    column->addLayout(m_rowsLayout);
    connect(&panel, &PTZPanelModel::settingsChanged, this, &CameraSettingsSection::rebuild);
    // The first build uses the settings already in the model; later ones come through
    // settingsChanged.
    rebuild();
}

std::pair<QString, QString> CameraSettingsSection::label(CameraSettingID id)
{
    switch (id) {
    case CameraSettingID::floodlight:
        return { QStringLiteral("Floodlight"), QStringLiteral("lightbulb") };
    case CameraSettingID::floodlightBrightness:
        return { QStringLiteral("Floodlight brightness"), QStringLiteral("sun.max") };
    case CameraSettingID::infrared:
        return { QStringLiteral("Infrared"), QStringLiteral("moon.stars") };
    case CameraSettingID::dayNight:
        return { QStringLiteral("Day/night"), QStringLiteral("circle.lefthalf.filled") };
    case CameraSettingID::statusLight:
        return { QStringLiteral("Status light"), QStringLiteral("smallcircle.filled.circle") };
    case CameraSettingID::speakerVolume:
        return { QStringLiteral("Speaker volume"), QStringLiteral("speaker.wave.2") };
    case CameraSettingID::recordAudio:
        return { QStringLiteral("Record sound"), QStringLiteral("mic") };
    case CameraSettingID::siren:
        return { QStringLiteral("Sound Siren…"), QStringLiteral("light.beacon.max") };
    }
    return {};
}

QString CameraSettingsSection::optionTitle(const QString &option)
{
    return CameraSetting::Option::title(option);
}

void CameraSettingsSection::rebuild()
{
    if (!m_panel)
        return;
    // The loops below only read the model's list.
    const QList<CameraSetting> &settings = m_panel->settings();
    QSet<CameraSettingID> present;
    for (const CameraSetting &setting : settings)
        present.insert(setting.id);
    // A row is dropped when its setting is gone or its value now holds a different alternative,
    // for example a toggle that became a choice; the lambda yields -1 for an absent setting, and a
    // row of the right kind is made in the next loop.
    for (auto it = m_rows.begin(); it != m_rows.end();) {
        if (!present.contains(it.key()) || m_kinds.value(it.key()) != [&] {
                for (const CameraSetting &s : settings)
                    if (s.id == it.key())
                        return kindOf(s.value);
                return -1;
            }()) {
            // The widget is deleted along with its bookkeeping; if it was already gone, data()
            // gives null and the delete does nothing.
            delete it.value().data();
            m_kinds.remove(it.key());
            // erase returns the next entry, which keeps the loop valid while removing.
            it = m_rows.erase(it);
        } else {
            ++it;
        }
    }
    int index = 0;
    for (const CameraSetting &setting : settings) {
        // A missing row, or one whose widget is already gone, gives null and is made anew.
        QWidget *row = m_rows.value(setting.id).data();
        if (!row) {
            row = makeRow(setting);
            m_rows.insert(setting.id, row);
            // The kind is recorded so the next rebuild can tell when the setting's value changes
            // alternative.
            m_kinds.insert(setting.id, kindOf(setting.value));
        }
        // Every row, new or kept, takes the model's current value.
        updateRow(row, setting);
        // The rows stand in the list's order.
        if (m_rowsLayout->indexOf(row) != index) {
            m_rowsLayout->removeWidget(row);
            m_rowsLayout->insertWidget(index, row);
        }
        ++index;
    }
}

QWidget *CameraSettingsSection::makeRow(const CameraSetting &setting)
{
    const CameraSettingID id = setting.id;
    // The widget type chosen here is what updateRow casts back to for that kind, so the two have
    // to agree.
    switch (kindOf(setting.value)) {
    case toggleKind: {
        const auto [title, symbol] = label(id);
        auto *box = new QCheckBox(title, this);
        box->setIcon(Icons::icon(symbol, PressableControl::primary(*this)));
        // The arrow keys belong to the direction pad: a clicked switch must not take them.
        box->setFocusPolicy(Qt::NoFocus);
        connect(box, &QCheckBox::toggled, this, [this, id](bool on) {
            if (m_panel)
                m_panel->change(id, CameraSetting::Toggle { on });
        });
        return box;
    }
    case choiceKind: {
        auto *row = new QWidget(this);
        auto *column = new QVBoxLayout(row);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(4);
        column->addWidget(labelWidget(id, row));
        auto *segments = new QWidget(row);
        // Named so updateRow can find this container again with findChild.
        segments->setObjectName(QStringLiteral("segments"));
        auto *line = new QHBoxLayout(segments);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(0);
        column->addWidget(segments);
        // Parented to the row, so it goes away with the row when rebuild deletes it.
        auto *group = new QButtonGroup(row);
        group->setExclusive(true);
        connect(group, &QButtonGroup::buttonClicked, this, [this, id, row](QAbstractButton *button) {
            if (!m_panel)
                return;
            // The options are read from the row at click time, so the list updateRow last set is
            // sent along with the chosen option.
            const QStringList options = row->property("options").toStringList();
            m_panel->change(id, CameraSetting::Choice { button->property("option").toString(), options });
        });
        return row;
    }
    case levelKind:
        // m_panel is not null here, as rebuild returns early without it.
        return new SettingLevelRow(*m_panel, id, std::get<CameraSetting::Level>(setting.value), m_clock,
                                   this);
    case actionKind:
    // Action values, and any index beyond the four kinds, get the push button.
    default: {
        const auto [title, symbol] = label(id);
        auto *button = new QPushButton(Icons::icon(symbol, PressableControl::primary(*this)), title, this);
        button->setFocusPolicy(Qt::NoFocus);
        connect(button, &QPushButton::clicked, this, &CameraSettingsSection::soundSiren);
        return button;
    }
    }
}

void CameraSettingsSection::updateRow(QWidget *row, const CameraSetting &setting)
{
    // Each branch casts the row to the type makeRow built for that kind; an action row has nothing
    // to refresh.
    if (const auto *toggle = std::get_if<CameraSetting::Toggle>(&setting.value)) {
        auto *box = static_cast<QCheckBox *>(row);
        // Blocked, so setting the model's state does not come back as a change from the user.
        const QSignalBlocker quiet(box);
        box->setChecked(toggle->on);
    } else if (const auto *choice = std::get_if<CameraSetting::Choice>(&setting.value)) {
        auto *group = row->findChild<QButtonGroup *>();
        auto *segments = row->findChild<QWidget *>(QStringLiteral("segments"));
        // Buttons are remade only when the offered options change; otherwise the existing segments
        // stay and only their checked state is set.
        if (row->property("options").toStringList() != choice->options) {
            row->setProperty("options", choice->options);
            for (QAbstractButton *old : group->buttons()) {
                group->removeButton(old);
                // Deleting the button also takes it out of the segments layout.
                delete old;
            }
            for (const QString &option : choice->options) {
                auto *segment = new QToolButton(segments);
                segment->setText(optionTitle(option));
                // The option key travels on the button for the click handler; the text shown is
                // its title.
                segment->setProperty("option", option);
                segment->setCheckable(true);
                segment->setAutoRaise(false);
                segment->setToolButtonStyle(Qt::ToolButtonTextOnly);
                segment->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
                segment->setFocusPolicy(Qt::NoFocus);
                segments->layout()->addWidget(segment);
                group->addButton(segment);
            }
        }
        // An exclusive group keeps one segment checked: a current option that is not offered
        // checks none.
        const QSignalBlocker quiet(group);
        group->setExclusive(false);
        for (QAbstractButton *segment : group->buttons()) {
            // Each segment is blocked too, since checking a button emits that button's own
            // signals.
            const QSignalBlocker quietSegment(segment);
            segment->setChecked(segment->property("option").toString() == choice->current);
        }
        group->setExclusive(true);
    } else if (const auto *level = std::get_if<CameraSetting::Level>(&setting.value)) {
        static_cast<SettingLevelRow *>(row)->setLevel(*level);
    }
}

void CameraSettingsSection::soundSiren()
{
    // Only one siren question at a time; further presses do nothing while it is open.
    if (m_sirenDialog)
        return;
    // Window-modal and without a nested event loop: the question holds only this window, and
    // the main window's grid goes on taking input meanwhile.
    auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Sound the siren?"),
                                QStringLiteral("Sound the siren?"), QMessageBox::NoButton, window());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setInformativeText(QStringLiteral("The camera plays its siren once."));
    QPushButton *sound = box->addButton(QStringLiteral("Sound Siren"), QMessageBox::DestructiveRole);
    box->addButton(QMessageBox::Cancel);
    box->setDefaultButton(QMessageBox::Cancel);
    QPointer<CameraSettingsSection> self(this);
    // Only the Sound Siren button sends the action; Cancel or closing the box sends nothing.
    connect(box, &QMessageBox::finished, this, [self, box, sound] {
        // The dialog always concerns the siren, whichever action row asked.
        if (self && self->m_panel && box->clickedButton() == sound)
            self->m_panel->change(CameraSettingID::siren, CameraSetting::Action {});
    });
    // Remembered so the check above can see that this box is still open.
    m_sirenDialog = box;
    box->open();
}

} // namespace daze

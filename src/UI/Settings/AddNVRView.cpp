#include "UI/Settings/AddNVRView.h"

#include "UI/Settings/SettingsStyle.h"
#include "UI/Widgets/FormField.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QButtonGroup>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

namespace daze {

namespace {

using Vendor = AddNVRModel::Vendor;

// The height the sheet keeps for a list from the start; a longer list scrolls inside it.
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

// The rows of one answer: a title, the caption lines under it, whether the row can be ticked, and
// how to read and change the choice it stands for in the sheet's model.
class AddNVRChoiceList : public QAbstractListModel
{
public:
    struct Row
    {
        QString title;
        QStringList captions;
        bool enabled = true;
        std::function<bool()> chosen;
        std::function<void(bool)> choose;
    };
    static constexpr int kCaptionsRole = Qt::UserRole;

    using QAbstractListModel::QAbstractListModel;

    void append(Row row)
    {
        // A channel the recorder described no stream of has a title alone.
        row.captions.removeAll(QString());
        m_rows.append(std::move(row));
    }
    const Row &row(int index) const { return m_rows[index]; }

    int rowCount(const QModelIndex &parent = {}) const override
    {
        return parent.isValid() ? 0 : int(m_rows.size());
    }

    QVariant data(const QModelIndex &index, int role) const override
    {
        if (!checkIndex(index, CheckIndexOption::IndexIsValid))
            return {};
        const Row &row = m_rows[index.row()];
        switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            return row.title;
        case Qt::AccessibleDescriptionRole:
            return row.captions.join(u'\n');
        case Qt::CheckStateRole:
            return row.chosen() ? Qt::Checked : Qt::Unchecked;
        case kCaptionsRole:
            return row.captions;
        default:
            return {};
        }
    }

    Qt::ItemFlags flags(const QModelIndex &index) const override
    {
        if (!checkIndex(index, CheckIndexOption::IndexIsValid))
            return Qt::NoItemFlags;
        return Qt::ItemNeverHasChildren | Qt::ItemIsUserCheckable
            | (m_rows[index.row()].enabled ? Qt::ItemIsEnabled : Qt::NoItemFlags);
    }

    bool setData(const QModelIndex &index, const QVariant &value, int role) override
    {
        if (role != Qt::CheckStateRole || !(flags(index) & Qt::ItemIsEnabled))
            return false;
        m_rows[index.row()].choose(value.value<Qt::CheckState>() == Qt::Checked);
        Q_EMIT dataChanged(index, index, { Qt::CheckStateRole });
        return true;
    }

    // The sheet's choices may change without a click here (a new default choice): repaint the
    // ticks in view.
    void refreshTicks()
    {
        if (!m_rows.isEmpty())
            Q_EMIT dataChanged(index(0), index(int(m_rows.size()) - 1), { Qt::CheckStateRole });
    }

private:
    QList<Row> m_rows;
};

namespace {

// Draws each row as the tick box it stands for (the style's own check box, so it looks, focuses
// and hovers like one) with its caption lines under the title, indented to the title's start.
// Rows are 6 points apart and the lines of a row 1 point, as a column of check boxes would be.
class TickRowDelegate : public QStyledItemDelegate
{
public:
    static constexpr int kRowGap = 6;
    static constexpr int kLineGap = 1;

    explicit TickRowDelegate(QListView *list)
        : QStyledItemDelegate(list)
        , m_caption(SettingsStyle::caption(list))
        , m_secondary(SettingsStyle::secondary(list))
    {
        m_boxHeight = checkBoxSize(list, QStringLiteral("X")).height();
        m_captionHeight = QFontMetrics(m_caption).height();
        m_indent = list->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, list)
            + list->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, list);
    }

    int rowHeight(int row, qsizetype captions) const
    {
        return (row > 0 ? kRowGap : 0) + m_boxHeight + int(captions) * (kLineGap + m_captionHeight);
    }

    // The widest row's natural width: its title's tick box or its widest caption.
    int naturalWidth(const QWidget *list, const QString &title, const QStringList &captions) const
    {
        int width = checkBoxSize(list, literalButtonText(title)).width();
        const QFontMetrics metrics(m_caption);
        for (const QString &caption : captions)
            width = std::max(width, m_indent + metrics.horizontalAdvance(caption));
        return width;
    }

    // A check box's size with `text` beside it, as the style lays one out.
    static QSize checkBoxSize(const QWidget *list, const QString &text)
    {
        QStyleOptionButton box;
        box.initFrom(list);
        const QSize textSize
            = list->style()
                  ->itemTextRect(list->fontMetrics(), QRect(), Qt::TextShowMnemonic, false, text)
                  .size();
        return list->style()->sizeFromContents(QStyle::CT_CheckBox, &box, textSize, list);
    }

    QStyleOptionButton tickBox(const QStyleOptionViewItem &option, const QModelIndex &index) const
    {
        QStyleOptionButton box;
        box.rect = QRect(option.rect.left(), option.rect.top() + (index.row() > 0 ? kRowGap : 0),
                         option.rect.width(), m_boxHeight);
        box.palette = option.palette;
        box.fontMetrics = option.fontMetrics;
        box.direction = option.direction;
        box.styleObject = nullptr;
        box.state = option.state
            & (QStyle::State_Enabled | QStyle::State_Active | QStyle::State_HasFocus
               | QStyle::State_MouseOver);
        box.state |= index.data(Qt::CheckStateRole).value<Qt::CheckState>() == Qt::Checked
            ? QStyle::State_On
            : QStyle::State_Off;
        box.text = literalButtonText(index.data(Qt::DisplayRole).toString());
        return box;
    }

    static QRect clickArea(const QStyleOptionButton &box, const QWidget *widget)
    {
        const QStyle *style = widget ? widget->style() : QApplication::style();
        return style->subElementRect(QStyle::SE_CheckBoxClickRect, &box, widget);
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const QWidget *widget = option.widget;
        const QStyle *style = widget ? widget->style() : QApplication::style();
        const QStyleOptionButton box = tickBox(option, index);
        style->drawControl(QStyle::CE_CheckBox, &box, painter, widget);
        const QStringList captions = index.data(AddNVRChoiceList::kCaptionsRole).toStringList();
        if (captions.isEmpty())
            return;
        painter->save();
        painter->setFont(m_caption);
        QPalette palette = option.palette;
        palette.setColor(QPalette::All, QPalette::WindowText, m_secondary);
        int top = box.rect.bottom() + 1;
        for (const QString &caption : captions) {
            top += kLineGap;
            const QRect line(option.rect.left() + m_indent, top, option.rect.width() - m_indent,
                             m_captionHeight);
            style->drawItemText(painter, line, Qt::AlignLeft | Qt::AlignVCenter, palette,
                                option.state & QStyle::State_Enabled, caption, QPalette::WindowText);
            top += m_captionHeight;
        }
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &index) const override
    {
        // The list is as wide as its view; only the height is the row's own.
        return { 0,
                 rowHeight(index.row(), index.data(AddNVRChoiceList::kCaptionsRole).toStringList().size()) };
    }

    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override
    {
        if (!(index.flags() & Qt::ItemIsEnabled))
            return false;
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseButtonRelease: {
            const auto *mouse = static_cast<QMouseEvent *>(event);
            if (mouse->button() != Qt::LeftButton
                || !clickArea(tickBox(option, index), option.widget).contains(mouse->position().toPoint()))
                return false;
            // A check box ticks on the release. The press goes on to the list, which makes the row
            // the one the keys act on, as a click focuses a check box; a double click's second
            // press belongs to the box.
            if (event->type() == QEvent::MouseButtonPress)
                return false;
            if (event->type() == QEvent::MouseButtonRelease)
                toggle(model, index);
            return true;
        }
        case QEvent::KeyPress: {
            const auto *key = static_cast<QKeyEvent *>(event);
            if (key->key() != Qt::Key_Space && key->key() != Qt::Key_Select)
                return false;
            // Held down, the key ticks once.
            if (!key->isAutoRepeat())
                toggle(model, index);
            return true;
        }
        default:
            return false;
        }
    }

private:
    static void toggle(QAbstractItemModel *model, const QModelIndex &index)
    {
        const bool on = index.data(Qt::CheckStateRole).value<Qt::CheckState>() == Qt::Checked;
        model->setData(index, on ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
    }

    QFont m_caption;
    QColor m_secondary;
    int m_boxHeight = 0;
    int m_captionHeight = 0;
    int m_indent = 0;
};

// Asks for the width its widest row needs, as a column of check boxes in a scroll area would, so
// a long channel name widens the sheet the same way.
class ChoiceListView : public QListView
{
public:
    using QListView::QListView;

    void setNaturalWidth(int width) { m_naturalWidth = width; }

    // The widest row beside the scroll bar a long list shows.
    int naturalWidth() const
    {
        return std::min(m_naturalWidth + verticalScrollBar()->sizeHint().width(),
                        36 * fontMetrics().height());
    }

    QSize sizeHint() const override { return { naturalWidth(), kListHeight }; }

private:
    int m_naturalWidth = 0;
};

// The room under the form for an answer's list (or the certificate), kept from the moment the
// sheet opens: a list arriving fills it instead of growing the window, whose resize and
// whole-window repaint would fall in the same frame as the answer. On a screen too short for it,
// it gives way down to a few rows and the list scrolls.
class AnswerArea : public QWidget
{
public:
    using QWidget::QWidget;

    QSize sizeHint() const override
    {
        const int caption = QFontMetrics(SettingsStyle::caption(this)).height();
        const QSize content = layout() ? layout()->sizeHint() : QSize();
        // A header line over the list and two footer lines under it, as the longest answers have.
        return { content.width(), std::max(content.height(), kListHeight + 3 * caption + 12) };
    }
};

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
    m_section = new AnswerArea(this);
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
    // The status line keeps its height while hidden, so its coming and going moves nothing; the
    // spinner, shorter than the line, gives its width back to the text.
    QSizePolicy keep = m_status->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    m_status->setSizePolicy(keep);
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

int AddNVRView::rowCount() const
{
    return m_choices ? m_choices->rowCount() : 0;
}

QString AddNVRView::rowTitle(int row) const
{
    return m_choices ? m_choices->index(row).data(Qt::DisplayRole).toString() : QString();
}

bool AddNVRView::isRowTicked(int row) const
{
    return m_choices && m_choices->index(row).data(Qt::CheckStateRole).value<Qt::CheckState>() == Qt::Checked;
}

bool AddNVRView::isRowEnabled(int row) const
{
    return m_choices && (m_choices->index(row).flags() & Qt::ItemIsEnabled);
}

QStringList AddNVRView::rowCaptions(int row) const
{
    return m_choices ? m_choices->index(row).data(AddNVRChoiceList::kCaptionsRole).toStringList()
                     : QStringList();
}

QRect AddNVRView::rowTickBoxRect(int row) const
{
    if (!m_choices || row < 0 || row >= m_choices->rowCount())
        return {};
    const QModelIndex index = m_choices->index(row);
    QStyleOptionViewItem option;
    option.initFrom(m_list);
    option.rect = m_list->visualRect(index);
    const auto *delegate = static_cast<const TickRowDelegate *>(m_list->itemDelegate());
    return TickRowDelegate::clickArea(delegate->tickBox(option, index), m_list->viewport());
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
    else if (m_choices)
        m_choices->refreshTicks();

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
    m_list = nullptr;
    m_choices = nullptr;
    m_certificateTexts.clear();

    AddNVRModel *state = m_state;
    switch (state->vendor()) {
    case Vendor::foscam:
        if (const auto &answer = state->foscamAnswer()) {
            buildList(AddNVRModel::foscamHeader(answer->discovery), QString());
            for (const FoscamNVRChannel &channel : answer->discovery.channels) {
                const int index = channel.index;
                m_choices->append(
                    { AddNVRModel::foscamRowTitle(channel),
                      channel.alreadyAdded ? QStringList { QStringLiteral("Already added") } : QStringList(),
                      !channel.alreadyAdded,
                      [state, index] { return state->selectedFoscamChannels().contains(index); },
                      [state, index](bool on) { state->setFoscamChannelChosen(index, on); } });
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
                m_choices->append({ AddNVRModel::reolinkRowTitle(channel),
                                    { AddNVRModel::reolinkRowSummary(channel) },
                                    true,
                                    [state, index] { return state->selectedChannels().contains(index); },
                                    [state, index](bool on) { state->setReolinkChannelChosen(index, on); } });
            }
        }
        break;
    case Vendor::lumora:
        if (const auto &answer = state->lumoraDiscovery()) {
            buildList(AddNVRModel::lumoraHeader(*answer), AddNVRModel::kLumoraFooter);
            for (const LumoraNVRAPI::Camera &camera : answer->cameras) {
                const QString id = camera.id;
                m_choices->append({ camera.name,
                                    { AddNVRModel::lumoraSummary(camera) },
                                    true,
                                    [state, id] { return state->selectedLumoraCameras().contains(id); },
                                    [state, id](bool on) { state->setLumoraCameraChosen(id, on); } });
            }
        } else if (const auto &certificate = state->lumoraCertificate()) {
            buildCertificate(*certificate);
        }
        break;
    }
    int widen = 0;
    if (m_list) {
        // The widest row comes from the rows' texts and fonts alone: nothing is laid out per row.
        const auto *delegate = static_cast<const TickRowDelegate *>(m_list->itemDelegate());
        int width = 0;
        for (int row = 0; row < m_choices->rowCount(); ++row) {
            const AddNVRChoiceList::Row &entry = m_choices->row(row);
            width = std::max(width, delegate->naturalWidth(m_list, entry.title, entry.captions));
        }
        auto *list = static_cast<ChoiceListView *>(m_list);
        list->setNaturalWidth(width);
        m_list->setModel(m_choices);
        m_sectionLayout->insertWidget(1, m_list, 1);
        if (isVisible())
            widen = list->naturalWidth() - m_section->width();
    }
    // The list takes the room kept for it. Only a row wider than the sheet widens it, as a
    // column of check boxes would.
    if (widen > 0)
        resize(width() + widen, height());
}

void AddNVRView::buildList(const QString &header, const QString &footer)
{
    m_header = SettingsStyle::captionLabel(header, SettingsStyle::secondary(this), m_section);
    m_sectionLayout->addWidget(m_header);
    auto *list = new ChoiceListView(m_section);
    m_list = list;
    list->setFrameShape(QFrame::NoFrame);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Ticking is the one thing a row does: no selection, no editing, no dragging.
    list->setSelectionMode(QAbstractItemView::NoSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setDragEnabled(false);
    // On the sheet's own background, like the rest of its texts.
    list->viewport()->setBackgroundRole(QPalette::Window);
    list->viewport()->setAttribute(Qt::WA_Hover);
    list->setItemDelegate(new TickRowDelegate(list));
    list->setAccessibleName(header);
    m_choices = new AddNVRChoiceList(list);
    if (!footer.isEmpty()) {
        m_footer = SettingsStyle::captionLabel(footer, SettingsStyle::secondary(this), m_section);
        m_sectionLayout->addWidget(m_footer);
    }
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
    // The texts stay together at the top of the room kept for a list.
    m_sectionLayout->addStretch(1);
}

} // namespace daze

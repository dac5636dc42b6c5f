/*
 * Builds the presets section of a camera panel: a header with an add button, a "No presets yet."
 * note or a scrolling list of rows, a modal editor and a delete confirmation. PresetListSection
 * reads shownPresets from PTZPanelModel and calls rebuild on its change signals, keeping one
 * PresetRow per preset id and moving rows within the layout instead of recreating them. A row's
 * label goes to its preset on a click; past the drag distance it calls startDrag, which records
 * the dragged id in m_dragging. Each row the drag then enters calls dragEntered, which asks the
 * model to move the preset at once, and the model's order signal brings rebuild back to reorder
 * the rows. The editor trims the typed name, checks it against the panel's naming rules, and saves
 * through a coroutine that either shows the failure or closes the dialog.
 */
#include "UI/Controls/PresetListSection.h"

#include "App/PTZPanelModel.h"
#include "UI/Widgets/Icons.h"

#include <QApplication>
#include <QDrag>
#include <QDragEnterEvent>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace daze {

namespace {

// Caption text is 85% of the widget's font, so a 13 pt font gives 11.05 pt.
QFont captionFont(const QWidget &widget)
{
    QFont font = widget.font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    return font;
}

} // namespace

// ---- symbol button ------------------------------------------------------------------------

SymbolButton::SymbolButton(QString symbol, const QString &help, QSize size, QWidget *parent)
    : PressableControl(parent)
    , m_symbol(std::move(symbol))
    , m_size(size)
{
    setHelp(help);
    // A fixed size, matching sizeHint, keeps the layout from stretching the button.
    setFixedSize(size);
}

void SymbolButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintHover(painter);
    // The icon is a square 6 px smaller than the shorter side, centred; a 22×20 button gets a 14
    // px icon at (4, 3).
    const int side = std::min(width(), height()) - 6;
    const QSize icon(side, side);
    painter.drawPixmap(QRect(QPoint((width() - side) / 2, (height() - side) / 2), icon),
                       Icons::pixmap(m_symbol, icon, primary(*this), devicePixelRatioF()));
}

void SymbolButton::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    // A press only arms the button; whether it was a click is decided on release.
    m_down = true;
    event->accept();
}

void SymbolButton::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mouseReleaseEvent(event);
    event->accept();
    // The click counts only if the press started here and the release is still inside, so
    // pressing, sliding off and releasing does nothing.
    const bool clickedHere = m_down && rect().contains(event->position().toPoint());
    m_down = false;
    if (clickedHere)
        Q_EMIT clicked();
}

// ---- row label ----------------------------------------------------------------------------

PresetRowLabel::PresetRowLabel(PresetListSection &section, QWidget *parent)
    : PressableControl(parent)
    , m_section(section)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void PresetRowLabel::setPreset(const PTZPreset &preset)
{
    m_preset = preset;
    // The name is stored here and painted later, so a label must receive its preset before it is
    // first shown.
    setHelp(QStringLiteral("Go to %1; drag to reorder").arg(preset.name));
    update();
}

void PresetRowLabel::setHandleShown(bool shown)
{
    if (shown == m_handleShown)
        return;
    m_handleShown = shown;
    update();
}

void PresetRowLabel::accessiblePress()
{
    // The panel pointer becomes null once the model is gone, and the click then does nothing.
    if (PTZPanelModel *panel = m_section.panel())
        panel->goTo(m_preset);
}

QSize PresetRowLabel::sizeHint() const
{
    // The 6 extra pixels match the 3 px top and bottom insets used in paintEvent.
    return { 120, fontMetrics().height() + 6 };
}

QSize PresetRowLabel::minimumSizeHint() const
{
    return { 40, fontMetrics().height() + 6 };
}

void PresetRowLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The handle is sized from the caption font; with a 13 px caption height the icon is 11×11 and
    // the name starts 15 px right of the inset edge.
    const int handle = QFontMetrics(captionFont(*this)).height();
    const QRect inner = rect().adjusted(2, 3, 0, -3);
    // The handle keeps its place when hidden, so names do not jump.
    if (m_handleShown) {
        const QSize icon(handle - 2, handle - 2);
        painter.drawPixmap(
            QRect(QPoint(inner.x(), inner.y() + (inner.height() - icon.height()) / 2), icon),
            Icons::pixmap(QStringLiteral("line.3.horizontal"), icon, tertiary(*this), devicePixelRatioF()));
    }
    const QRect text = inner.adjusted(handle + 2, 0, 0, 0);
    painter.setPen(primary(*this));
    // Drawn as plain text: a device's name is never markup.
    painter.drawText(text, Qt::AlignVCenter | Qt::AlignLeading | Qt::TextSingleLine,
                     fontMetrics().elidedText(m_preset.name, Qt::ElideRight, text.width()));
}

// Only a left press records m_pressAt; its presence later tells a click from a drag.
void PresetRowLabel::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    m_pressAt = event->position().toPoint();
    event->accept();
}

void PresetRowLabel::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_pressAt || !(event->buttons() & Qt::LeftButton))
        return QWidget::mouseMoveEvent(event);
    // Movement below the platform's drag distance is ignored, so small jitter during a press still
    // ends as a click.
    if ((event->position().toPoint() - *m_pressAt).manhattanLength() < QApplication::startDragDistance())
        return;
    // The press is cleared before the drag starts, so the release that ends the drag is not also
    // taken as a click; startDrag does not return until the drag is over.
    m_pressAt.reset();
    m_section.startDrag(this, m_preset.id);
}

void PresetRowLabel::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mouseReleaseEvent(event);
    // A click needs a left press with no drag started since.
    const bool click = m_pressAt.has_value();
    m_pressAt.reset();
    event->accept();
    if (click)
        accessiblePress();
}

// ---- row ----------------------------------------------------------------------------------

PresetRow::PresetRow(PresetListSection &section, const PTZPreset &preset, QWidget *parent)
    : QWidget(parent)
    , m_section(section)
    , m_preset(preset)
{
    // Hover attributes make enter and leave events arrive, which drive the background and the
    // handle.
    setAttribute(Qt::WA_Hover);
    // Rows take drops so that a drag passing over them can reorder the list.
    setAcceptDrops(true);
    auto *line = new QHBoxLayout(this);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(4);
    m_label = new PresetRowLabel(section, this);
    m_label->setPreset(preset);
    line->addWidget(m_label, 1);
    // Added after the expanding label, the trailing lock or menu button sits at the right edge.
    rebuildTrailing();
}

void PresetRow::setPreset(const PTZPreset &preset)
{
    // The flag is compared before m_preset is overwritten; only a change of it swaps the trailing
    // widgets.
    const bool builtInChanged = preset.isBuiltIn != m_preset.isBuiltIn;
    m_preset = preset;
    m_label->setPreset(preset);
    if (builtInChanged)
        rebuildTrailing();
}

void PresetRow::rebuildTrailing()
{
    // Deleting a widget also takes it out of the layout, so the old lock or button leaves no gap
    // before the new one is added.
    delete m_lock;
    m_lock = nullptr;
    delete m_menuButton;
    m_menuButton = nullptr;
    auto *line = static_cast<QHBoxLayout *>(layout());
    if (m_preset.isBuiltIn) {
        // Built in: it can be gone to and reordered, never replaced or deleted.
        auto *lock = new QLabel(this);
        lock->setPixmap(Icons::pixmap(QStringLiteral("lock"), QSize(12, 12),
                                      PressableControl::tertiary(*this), devicePixelRatioF()));
        lock->setContentsMargins(0, 0, 4, 0);
        lock->setToolTip(QStringLiteral("Built into the camera; it can't be changed"));
        m_lock = lock;
        line->addWidget(lock);
        return;
    }
    m_menuButton = new SymbolButton(QStringLiteral("ellipsis.circle"),
                                    QStringLiteral("Change or delete this preset"), QSize(20, 20), this);
    line->addWidget(m_menuButton);
    line->addSpacing(2);
    // The connection belongs to the button and goes away when rebuildTrailing deletes it.
    connect(m_menuButton, &SymbolButton::clicked, this, [this] {
        // Made when asked: a long list keeps no menu per row.
        auto *menu = new QMenu(this);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        // The preset is copied when the menu opens, so its actions act on the preset that was
        // shown even if setPreset runs while the menu is open.
        const PTZPreset preset = m_preset;
        // The guarded pointer lets an action triggered after the section is gone do nothing.
        QPointer<PresetListSection> section(&m_section);
        connect(menu->addAction(QStringLiteral("Save Current Position Here…")), &QAction::triggered,
                &m_section, [section, preset] {
                    if (section)
                        section->edit(preset);
                });
        connect(menu->addAction(QStringLiteral("Delete…")), &QAction::triggered, &m_section,
                [section, preset] {
                    if (section)
                        section->askDelete(preset);
                });
        // The menu opens just below the button's bottom-left corner.
        menu->popup(m_menuButton->mapToGlobal(QPoint(0, m_menuButton->height())));
    });
}

void PresetRow::setDimmed(bool dimmed)
{
    // An unchanged state returns early, so repeated calls from rebuild do not create new effects.
    if (dimmed == m_dimmed)
        return;
    m_dimmed = dimmed;
    if (dimmed) {
        auto *effect = new QGraphicsOpacityEffect(this);
        effect->setOpacity(0.4);
        // Setting a new graphics effect deletes any effect already installed, and passing null
        // removes the dimming.
        setGraphicsEffect(effect);
    } else {
        setGraphicsEffect(nullptr);
    }
}

void PresetRow::paintEvent(QPaintEvent *)
{
    // Only the hover background is drawn here; the label and trailing widgets paint themselves.
    if (!m_hovering)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The hover fill is the primary colour at 10% alpha in a rectangle with 5 px corners.
    QColor fill = PressableControl::primary(*this);
    fill.setAlphaF(0.1);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 5, 5);
    painter.fillPath(path, fill);
}

void PresetRow::enterEvent(QEnterEvent *event)
{
    QWidget::enterEvent(event);
    m_hovering = true;
    m_label->setHandleShown(true);
    update();
}

void PresetRow::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    m_hovering = false;
    m_label->setHandleShown(false);
    update();
}

void PresetRow::dragEnterEvent(QDragEnterEvent *event)
{
    // Only drags that carry text are accepted; a row's drag always carries its preset id as text.
    if (!event->mimeData()->hasText())
        return event->ignore();
    event->setDropAction(Qt::MoveAction);
    event->accept();
    // Each entry is reported; the section moves a preset only while one of its own drags is
    // running.
    m_section.dragEntered(m_preset.id);
}

void PresetRow::dragMoveEvent(QDragMoveEvent *event)
{
    // Moves must be accepted as well, or the drop would be refused once the pointer moves inside
    // the row.
    if (!event->mimeData()->hasText())
        return event->ignore();
    event->setDropAction(Qt::MoveAction);
    event->accept();
}

void PresetRow::dropEvent(QDropEvent *event)
{
    if (!event->mimeData()->hasText())
        return event->ignore();
    // The order was applied while the drag passed over the rows.
    event->setDropAction(Qt::MoveAction);
    event->accept();
    // Dimming is also cleared by startDrag when exec returns; clearing it here makes the row look
    // normal at once.
    m_section.setDragging(std::nullopt);
}

// ---- editor -------------------------------------------------------------------------------

PresetEditorView::PresetEditorView(PTZPanelModel &panel, std::optional<PTZPreset> replacing, QWidget *parent)
    : QDialog(parent)
    , m_panel(&panel)
    , m_replacing(std::move(replacing))
{
    // Window modality blocks only the parent window, not the whole application.
    setWindowModality(Qt::WindowModal);
    setWindowTitle(m_replacing ? QStringLiteral("Update Preset") : QStringLiteral("New Preset"));
    setFixedWidth(280);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);
    // The dialog follows its content's size, so it grows and shrinks as the message line appears
    // and hides.
    column->setSizeConstraint(QLayout::SetFixedSize);

    m_title = new QLabel(m_replacing ? QStringLiteral("Update “%1”").arg(m_replacing->name)
                                     : QStringLiteral("New Preset"),
                         this);
    // The title includes a device-supplied name, so it is never read as rich text.
    m_title->setTextFormat(Qt::PlainText);
    QFont headline = m_title->font();
    headline.setBold(true);
    m_title->setFont(headline);
    column->addWidget(m_title);

    auto *explanation
        = new QLabel(m_replacing ? QStringLiteral("Saves where the camera is pointing now into this "
                                                  "preset. You can rename it too.")
                                 : QStringLiteral("Saves where the camera is pointing now."),
                     this);
    explanation->setWordWrap(true);
    explanation->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(explanation);

    m_name = new QLineEdit(this);
    m_name->setPlaceholderText(QStringLiteral("Name"));
    m_name->setText(m_replacing ? m_replacing->name : QString());
    column->addWidget(m_name);

    m_message = new QLabel(this);
    m_message->setTextFormat(Qt::PlainText);
    m_message->setWordWrap(true);
    m_message->setFont(captionFont(*m_message));
    QPalette red = m_message->palette();
    red.setColor(QPalette::WindowText, QColor(0xd0, 0x30, 0x30));
    m_message->setPalette(red);
    column->addWidget(m_message);

    auto *buttons = new QHBoxLayout;
    m_progress = new QProgressBar(this);
    // A range of 0 to 0 makes the bar a busy indicator rather than a percentage.
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setFixedSize(48, 8);
    buttons->addWidget(m_progress);
    buttons->addStretch(1);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    // Save is the default button, so Enter reaches Save instead of Cancel.
    m_cancel->setAutoDefault(false);
    m_save = new QPushButton(QStringLiteral("Save"), this);
    m_save->setDefault(true);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_save);
    column->addLayout(buttons);

    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_save, &QPushButton::clicked, this, &PresetEditorView::save);
    // Enter can reach save both from this signal and through the default button; save ignores
    // calls made while m_saving, so only one save starts.
    connect(m_name, &QLineEdit::returnPressed, this, &PresetEditorView::save);
    connect(m_name, &QLineEdit::textChanged, this, [this] {
        // Editing clears the last failure, so the message returns to the naming check for the new
        // text.
        m_failure.reset();
        refresh();
    });
    // Sets the message and the Save button for the initial name before the dialog is shown.
    refresh();
}

// Only spaces and tabs are stripped, not other whitespace: " \tDoor \n" becomes "Door \n".
QString PresetEditorView::trimmed(const QString &name)
{
    qsizetype begin = 0;
    qsizetype end = name.size();
    const auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    while (begin < end && blank(name.at(begin)))
        ++begin;
    while (end > begin && blank(name.at(end - 1)))
        --end;
    return name.mid(begin, end - begin);
}

void PresetEditorView::refresh()
{
    const QString name = trimmed(m_name->text());
    const std::optional<QString> problem
        = m_panel ? daze::problem(m_panel->presetNaming(), name) : std::nullopt;
    // A save failure takes precedence over a naming problem, and a naming problem stays hidden
    // while the field is empty so a new editor does not open with an error, even though Save is
    // disabled.
    if (m_failure)
        m_message->setText(*m_failure);
    else if (!m_name->text().isEmpty() && problem)
        m_message->setText(*problem);
    else
        m_message->clear();
    m_message->setVisible(!m_message->text().isEmpty());
    // Save is enabled only when the name passes the check and no save is running.
    m_save->setEnabled(!problem && !m_saving);
    m_progress->setVisible(m_saving);
}

void PresetEditorView::save()
{
    const QString name = trimmed(m_name->text());
    // The check is repeated because the Enter key reaches save without going through the disabled
    // button.
    if (!m_panel || daze::problem(m_panel->presetNaming(), name) || m_saving)
        return;
    m_saving = true;
    refresh();
    // The returned task is not kept; the coroutine holds guarded pointers rather than this, so it
    // can finish after the editor has been closed and deleted.
    runSave(QPointer<PresetEditorView>(this), m_panel, name, m_replacing);
}

QCoro::Task<> PresetEditorView::runSave(QPointer<PresetEditorView> self, QPointer<PTZPanelModel> panel,
                                        QString name, std::optional<PTZPreset> replacing)
{
    std::optional<QString> failure;
    if (panel)
        failure = co_await panel->savePreset(name, replacing);
    else
        failure = QStringLiteral("The camera isn't connected.");
    // A cancelled editor is gone; the save has still run to its end in the model.
    if (!self)
        co_return;
    // After a failure, m_saving is cleared so the user can correct the name and try again.
    self->m_saving = false;
    self->m_failure = failure;
    self->refresh();
    // Success accepts the dialog; edit sets delete-on-close, so the editor is then deleted.
    if (!failure)
        self->accept();
}

// ---- section ------------------------------------------------------------------------------

PresetListSection::PresetListSection(PTZPanelModel &panel, QWidget *parent)
    : QWidget(parent)
    , m_panel(&panel)
{
    // The section accepts drops too, for drags that end outside any row.
    setAcceptDrops(true);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);

    auto *header = new QHBoxLayout;
    auto *title = new QLabel(QStringLiteral("Presets"), this);
    title->setForegroundRole(QPalette::PlaceholderText);
    header->addWidget(title);
    header->addStretch(1);
    m_add
        = new SymbolButton(QStringLiteral("plus"),
                           QStringLiteral("Save the current position as a new preset"), QSize(22, 20), this);
    connect(m_add, &SymbolButton::clicked, this, [this] { edit(std::nullopt); });
    header->addWidget(m_add);
    column->addLayout(header);

    m_empty = new QLabel(QStringLiteral("No presets yet."), this);
    m_empty->setFont(captionFont(*m_empty));
    m_empty->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(m_empty);

    m_list = new QScrollArea(this);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setWidgetResizable(true);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A scroll area takes the focus from a click on a row and scrolls on the arrow keys, which
    // belong to the direction pad: the wheel and the scroll bar scroll it.
    m_list->setFocusPolicy(Qt::NoFocus);
    m_list->setAcceptDrops(true);
    // The host has no parent yet; setWidget reparents it into the scroll area.
    m_rowsHost = new QWidget;
    m_rowsHost->setAcceptDrops(true);
    m_rowsHost->setMouseTracking(true);
    m_rowsLayout = new QVBoxLayout(m_rowsHost);
    // Room on the trailing side for the scroll bar.
    m_rowsLayout->setContentsMargins(0, 0, 12, 0);
    m_rowsLayout->setSpacing(2);
    // The stretch stays last; rows are inserted at indexes before it, which keeps them packed at
    // the top.
    m_rowsLayout->addStretch(1);
    m_list->setWidget(m_rowsHost);
    m_list->viewport()->setMouseTracking(true);
    m_list->viewport()->setAcceptDrops(true);
    // Filtering the viewport and the host lets the section handle drags and drops between rows and
    // watch pointer movement to clear a stale drag.
    m_list->viewport()->installEventFilter(this);
    m_rowsHost->installEventFilter(this);
    column->addWidget(m_list);

    connect(&panel, &PTZPanelModel::presetsChanged, this, &PresetListSection::rebuild);
    connect(&panel, &PTZPanelModel::presetOrderChanged, this, &PresetListSection::rebuild);
    rebuild();
}

QList<PresetRow *> PresetListSection::rows() const
{
    QList<PresetRow *> ordered;
    // The stretch item has no widget, and the cast of null yields null, so only rows are
    // collected.
    for (int i = 0; i < m_rowsLayout->count(); ++i)
        if (auto *row = qobject_cast<PresetRow *>(m_rowsLayout->itemAt(i)->widget()))
            ordered.append(row);
    return ordered;
}

void PresetListSection::rebuild()
{
    if (!m_panel)
        return;
    const QList<PTZPreset> shown = m_panel->shownPresets();
    QSet<QString> ids;
    for (const PTZPreset &preset : shown)
        ids.insert(preset.id);
    // The first pass drops rows whose preset is no longer shown; an entry whose row is already
    // deleted is just erased.
    for (auto it = m_rows.begin(); it != m_rows.end();) {
        if (!ids.contains(it.key())) {
            // Later: the row may be the source of the drag that is running now.
            if (it.value()) {
                m_rowsLayout->removeWidget(it.value());
                // Hiding removes the row from view at once, before the deferred deletion.
                it.value()->hide();
                it.value()->deleteLater();
            }
            it = m_rows.erase(it);
        } else {
            ++it;
        }
    }
    int index = 0;
    for (const PTZPreset &preset : shown) {
        // A missing id yields a null pointer, and a new row is created for it.
        PresetRow *row = m_rows.value(preset.id);
        if (!row) {
            row = new PresetRow(*this, preset, m_rowsHost);
            m_rows.insert(preset.id, row);
        } else if (row->preset() != preset) {
            row->setPreset(preset);
        }
        // Dimming is reapplied so a new or reused row matches the current drag.
        row->setDimmed(m_dragging == preset.id);
        // A row is moved only when it sits at the wrong index: moving C in A, B, C to the front
        // removes C and inserts it at 0, after which A and B are already at 1 and 2.
        if (m_rowsLayout->indexOf(row) != index) {
            m_rowsLayout->removeWidget(row);
            m_rowsLayout->insertWidget(index, row);
        }
        ++index;
    }
    m_empty->setVisible(shown.isEmpty());
    m_list->setVisible(!shown.isEmpty());
    // The list is as tall as its rows, up to the limit; beyond it, it scrolls.
    m_rowsHost->adjustSize();
    const int content = m_rowsLayout->sizeHint().height();
    // Ten 20 px rows need over 180 px, so the list is held at 180 and scrolls; five need about 110
    // px and show no bar.
    m_list->setFixedHeight(std::min(content, kMaximumListHeight));
    m_list->setVerticalScrollBarPolicy(content > kMaximumListHeight ? Qt::ScrollBarAlwaysOn
                                                                    : Qt::ScrollBarAlwaysOff);
}

void PresetListSection::setDragging(std::optional<QString> id)
{
    // An unchanged id returns early without walking the rows.
    if (id == m_dragging)
        return;
    m_dragging = std::move(id);
    for (const QPointer<PresetRow> &row : std::as_const(m_rows))
        if (row)
            row->setDimmed(m_dragging == row->preset().id);
}

void PresetListSection::dragEntered(const QString &target)
{
    // Text dragged in from elsewhere is welcome and changes nothing.
    if (m_dragging && m_panel)
        m_panel->movePreset(*m_dragging, target);
}

void PresetListSection::startDrag(PresetRowLabel *source, const QString &id)
{
    // The row is dimmed before exec, so it already looks lifted when the drag begins.
    setDragging(id);
    QPointer<PresetListSection> self(this);
    // The drag is owned by the source label, which is why rebuild defers deleting rows.
    auto *drag = new QDrag(source);
    auto *mime = new QMimeData;
    mime->setText(id);
    drag->setMimeData(mime);
    // exec runs a nested event loop until the drop or cancel, during which rebuild may reorder or
    // remove rows.
    drag->exec(Qt::MoveAction);
    // However the drag ended (on a row, on the list, outside the window), it is over.
    if (self)
        self->setDragging(std::nullopt);
}

void PresetListSection::clearStaleDrag()
{
    // A drag that ended where nothing cleared it leaves its row dimmed until the pointer comes
    // back with no button held.
    if (m_dragging && QGuiApplication::mouseButtons() == Qt::NoButton)
        setDragging(std::nullopt);
}

bool PresetListSection::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseMove:
    case QEvent::Leave:
    case QEvent::HoverMove:
        clearStaleDrag();
        break;
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        // A drag-enter event is a kind of drag-move event, so one cast serves both cases.
        auto *drag = static_cast<QDragMoveEvent *>(event);
        if (drag->mimeData()->hasText()) {
            drag->setDropAction(Qt::MoveAction);
            drag->accept();
            // Returning true stops the event here, so the watched widget does not also handle it.
            return true;
        }
        break;
    }
    case QEvent::Drop: {
        // A drop on the list outside any row ends the drag; the order is already applied.
        auto *drop = static_cast<QDropEvent *>(event);
        if (drop->mimeData()->hasText()) {
            drop->setDropAction(Qt::MoveAction);
            drop->accept();
            setDragging(std::nullopt);
            return true;
        }
        break;
    }
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void PresetListSection::edit(std::optional<PTZPreset> replacing)
{
    if (!m_panel)
        return;
    // The previous editor is closed; a save it started still finishes, because runSave checks its
    // pointer.
    if (m_editor) {
        m_editor->close();
        m_editor->deleteLater();
    }
    // Parented to the window, the window-modal editor covers the whole window, not just this
    // section.
    m_editor = new PresetEditorView(*m_panel, std::move(replacing), window());
    m_editor->setAttribute(Qt::WA_DeleteOnClose);
    m_editor->open();
}

void PresetListSection::askDelete(const PTZPreset &preset)
{
    if (m_deleteDialog)
        m_deleteDialog->close();
    // The preset to delete is kept in the section and read when the box finishes, not captured by
    // the handler.
    m_deleting = preset;
    auto *box = new QMessageBox(window());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(QStringLiteral("Delete Preset"));
    box->setTextFormat(Qt::PlainText);
    box->setText(QStringLiteral("Delete the preset “%1”?").arg(preset.name));
    QPushButton *remove = box->addButton(QStringLiteral("Delete"), QMessageBox::DestructiveRole);
    box->addButton(QMessageBox::Cancel);
    // Cancel is the default, so pressing Enter never deletes.
    box->setDefaultButton(QMessageBox::Cancel);
    QPointer<PresetListSection> self(this);
    connect(box, &QMessageBox::finished, this, [self, box, remove] {
        if (!self)
            return;
        // Deleting needs the Delete button, a stored preset and a live model; any other ending
        // just clears the stored preset.
        if (box->clickedButton() == remove && self->m_deleting && self->m_panel)
            self->m_panel->deletePreset(*self->m_deleting);
        self->m_deleting.reset();
    });
    m_deleteDialog = box;
    box->open();
}

} // namespace daze

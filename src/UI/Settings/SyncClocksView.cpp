/*
 * Builds the clock-sync sheet as a checklist of the model's clock-sync targets and a button that
 * starts a run over the checked ones. Checks live in a set of camera ids, so they survive the rows
 * being torn down and rebuilt whenever the camera list changes. The run is a coroutine that holds
 * a shared runner, and the runner's statusesChanged and isRunningChanged signals feed showStatuses
 * and updateControls. showStatuses looks each row's id up in the runner's status hash, and a row
 * rebuilds its lines only when its visible status changes. The explanation text is recomputed from
 * the system zone on several window events and is set only when it differs.
 */
#include "UI/Settings/SyncClocksView.h"

#include "App/AppModel.h"
#include "UI/Settings/SettingsStyle.h"
#include "UI/Widgets/Icons.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimeZone>
#include <QTimer>
#include <QVBoxLayout>

namespace daze {

namespace {

// Run starts and finishes, and exceptions that escape the runner, are logged under this category.
Q_LOGGING_CATEGORY(logClockSheet, "com.lumora.daze.settings.clocks")

const QColor kGreen(0x1e, 0x8e, 0x3e);

QLabel *plainLabel(const QString &text, QWidget *parent)
{
    // Clock texts and failures come from devices: never markup.
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    // Wraps, so a long title adds lines to the row rather than widening it.
    label->setWordWrap(true);
    return label;
}

QLabel *symbolLabel(QStringView symbol, const QColor &colour, QWidget *parent)
{
    auto *label = new QLabel(parent);
    // The symbol square is as tall as the caption font's line, and it is rendered at the parent's
    // pixel ratio so it stays sharp on high-density screens.
    const int side = QFontMetrics(SettingsStyle::caption(parent)).height();
    label->setPixmap(Icons::pixmap(symbol, QSize(side, side), colour, parent->devicePixelRatioF()));
    // Top alignment keeps the symbol beside the first line when the text next to it wraps.
    label->setAlignment(Qt::AlignTop);
    return label;
}

// One status line: an optional symbol, then the text in the caption font and the colour. Only a
// failure's text wraps: a wrapping label's height depends on its width, which costs the sheet a
// layout pass per row, and a run changes every row's status at once.
QWidget *statusLine(QStringView symbol, const QString &text, const QColor &colour, QWidget *parent,
                    bool wraps = false)
{
    auto *line = new QWidget(parent);
    auto *row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    // An empty symbol gives a text-only line.
    if (!symbol.isEmpty())
        row->addWidget(symbolLabel(symbol, colour, line), 0, Qt::AlignTop);
    QLabel *label = SettingsStyle::captionLabel(text, colour, line);
    label->setWordWrap(wraps);
    // Device messages can then be selected and copied from the sheet.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(label, 1);
    return line;
}

// A small spinning indicator: a ring with a moving gap, turned ten times a second. Lighter than
// a busy progress bar, which redraws at the screen's rate: a run of twenty cameras shows twenty.
class Spinner : public QWidget
{
public:
    explicit Spinner(QWidget *parent)
        : QWidget(parent)
    {
        const int side = QFontMetrics(SettingsStyle::caption(parent)).height();
        setFixedSize(side, side);
        // 100 ms per step, with 12 steps of 30 degrees, makes one full turn every 1.2 seconds.
        m_turn.setInterval(100);
        QObject::connect(&m_turn, &QTimer::timeout, this, [this] {
            // The modulo keeps the step in 0..11.
            m_step = (m_step + 1) % 12;
            update();
        });
        // The timer runs for the widget's whole life; the spinner is deleted with the status box
        // that holds it.
        m_turn.start();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor colour = SettingsStyle::secondary(this);
        // The pen is an eighth of the side wide, at least 1.5; for example, a side of 16 gives a
        // width of 2.
        painter.setPen(QPen(colour, std::max(1.5, width() / 8.0), Qt::SolidLine, Qt::RoundCap));
        const qreal inset = width() / 6.0;
        // A sixth of the side is inset so the round caps stay inside the widget. The arc spans 270
        // degrees, leaving a 90-degree gap, and its start moves 30 degrees clockwise per step;
        // step 3 starts at -90 degrees, which is six o'clock.
        const QRectF ring = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
        // Qt's angles: sixteenths of a degree, counter-clockwise from three o'clock.
        painter.drawArc(ring, -m_step * 30 * 16, 270 * 16);
    }

private:
    QTimer m_turn;
    int m_step = 0;
};

// The runner's work, owned by this task: it goes on when the sheet closes.
QCoro::Task<> runClocks(std::shared_ptr<ClockSyncRunner> runner, QList<CameraConfig> cameras,
                        CameraManagementConnector connect, QPointer<SyncClocksView> sheet)
{
    // The zone of the moment the run starts; the sheet's text follows later changes by itself.
    const QTimeZone zone = QTimeZone::systemTimeZone();
    try {
        // The shared_ptr parameter lives in the coroutine frame, so the runner stays alive for the
        // whole await even after the sheet and its own pointer are gone.
        co_await runner->run(std::move(cameras), zone, &ClockSyncRunner::currentTime, std::move(connect));
    } catch (const std::exception &error) {
        // The runner keeps every failure in its statuses; nothing else may end the task.
        qCWarning(logClockSheet) << "clock run stopped:" << error.what();
    }
    // The QPointer is null once the sheet is destroyed, so the log notes a late finish and the
    // signal is skipped.
    qCInfo(logClockSheet) << "clock run finished" << (sheet ? "" : "after its sheet closed");
    if (sheet)
        Q_EMIT sheet->runFinished();
}

} // namespace

// --- One row -----------------------------------------------------------------------------------

SyncClockRow::SyncClockRow(const QString &title, const std::optional<QString> &subtitle, QWidget *parent)
    : QWidget(parent)
    , m_check(new QCheckBox(this))
    , m_title(plainLabel(title, this))
    , m_lines(new QVBoxLayout)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(4, 4, 4, 4);
    // The checkbox has no text of its own, so it takes the title as its accessible name.
    m_check->setAccessibleName(title);
    row->addWidget(m_check, 0, Qt::AlignTop);
    m_lines->setContentsMargins(0, 0, 0, 0);
    m_lines->setSpacing(2);
    m_lines->addWidget(m_title);
    // The subtitle label exists only when a subtitle is given; otherwise m_subtitle stays null.
    if (subtitle) {
        m_subtitle = SettingsStyle::captionLabel(*subtitle, SettingsStyle::secondary(this), this);
        m_lines->addWidget(m_subtitle);
    }
    row->addLayout(m_lines, 1);
}

void SyncClockRow::showStatus(const std::optional<ClockSyncRunner::Status> &status)
{
    // A pending entry shows what no entry shows.
    const auto shown = [](const std::optional<ClockSyncRunner::Status> &s) {
        // Pending is mapped to nullopt so that Pending and no status compare equal; going from
        // none to Pending changes nothing on screen.
        return s && !std::holds_alternative<ClockSyncRunner::Pending>(*s) ? s : std::nullopt;
    };
    // If the visible status is unchanged and a box is already built, only the stored status is
    // updated. The box check means the first status that shows anything always builds its lines.
    if (shown(status) == shown(m_status) && m_statusBox) {
        m_status = status;
        return;
    }
    // This remembers whether dropping the box will change the row's height.
    const bool hadBox = m_statusBox != nullptr;
    m_status = status;
    delete m_statusBox;
    m_statusBox = nullptr;
    if (!shown(status)) {
        // The size hint changes only when a box was removed, so a new layout is asked for only
        // then.
        if (hadBox)
            updateGeometry();
        return;
    }
    m_statusBox = new QWidget(this);
    auto *box = new QVBoxLayout(m_statusBox);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(1);
    const QColor grey = SettingsStyle::secondary(this);
    // The texts come from the same static function as statusTexts, so what is drawn and what is
    // reported agree.
    const QStringList texts = SyncClocksView::statusText(status);
    // Running gives a spinner and an unwrapped "Syncing…". Done gives a grey "Was" line with a
    // clock and a green "Now" line with a check. Failed gives one wrapping line in the error
    // colour.
    std::visit(
        [&](const auto &value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, ClockSyncRunner::Running>) {
                auto *line = new QWidget(m_statusBox);
                auto *row = new QHBoxLayout(line);
                row->setContentsMargins(0, 0, 0, 0);
                row->setSpacing(6);
                row->addWidget(new Spinner(line), 0, Qt::AlignVCenter);
                QLabel *label = SettingsStyle::captionLabel(texts.value(0), grey, line);
                label->setWordWrap(false);
                row->addWidget(label, 1);
                box->addWidget(line);
            } else if constexpr (std::is_same_v<T, ClockSyncRunner::Done>) {
                box->addWidget(statusLine(u"clock", texts.value(0), grey, m_statusBox));
                box->addWidget(statusLine(u"checkmark.circle.fill", texts.value(1), kGreen, m_statusBox));
            } else if constexpr (std::is_same_v<T, ClockSyncRunner::Failed>) {
                box->addWidget(statusLine(u"exclamationmark.triangle.fill", texts.value(0),
                                          SettingsStyle::error(), m_statusBox, true));
            }
        },
        *status);
    // The box goes at the bottom of the text column, under the title and subtitle.
    m_lines->addWidget(m_statusBox);
}

QStringList SyncClockRow::statusTexts() const
{
    // This reads the stored status, so a Pending row reports an empty list, just as a row with no
    // status does.
    return SyncClocksView::statusText(m_status);
}

// --- The sheet ---------------------------------------------------------------------------------

SyncClocksView::SyncClocksView(AppModel &model, QWidget *parent)
    : QDialog(parent)
    , m_model(model)
    , m_runner(std::make_shared<ClockSyncRunner>())
    , m_explanation(SettingsStyle::captionLabel(QString(), SettingsStyle::secondary(this), this))
    , m_rowsBox(new QWidget)
    , m_rowsLayout(new QVBoxLayout(m_rowsBox))
    , m_close(new QPushButton(QStringLiteral("Close"), this))
    , m_sync(new QPushButton(QStringLiteral("Sync Selected"), this))
{
    // A sheet over the settings sheet: it blocks that window only.
    setWindowModality(Qt::WindowModal);
    setWindowTitle(QStringLiteral("Sync Camera Clocks"));
    // The sheet can shrink to 460 × 320 but opens at 520 × 440.
    setMinimumSize(460, 320);
    resize(520, 440);

    // Every target of this moment starts checked.
    for (const ClockSyncTarget &target : m_model.clockSyncTargets())
        m_selected.insert(target.id());

    auto *column = new QVBoxLayout(this);
    column->setSpacing(12);
    auto *title = new QLabel(QStringLiteral("Sync Camera Clocks"), this);
    title->setFont(SettingsStyle::headline(this));
    column->addWidget(title);
    column->addWidget(m_explanation);

    m_rowsLayout->setContentsMargins(0, 0, 0, 0);
    m_rowsLayout->setSpacing(0);
    // The trailing stretch keeps the rows packed at the top; rebuildRows inserts each row just
    // before it.
    m_rowsLayout->addStretch(1);
    auto *scroll = new QScrollArea(this);
    // The rows box follows the viewport's width, and with the horizontal bar off, long text wraps
    // instead of scrolling.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(m_rowsBox);
    scroll->setMinimumHeight(160);
    column->addWidget(scroll, 1);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    // Close is not an auto-default, so Enter triggers Sync Selected, the default button.
    m_close->setAutoDefault(false);
    // Closing only rejects the dialog; a run in progress continues in its coroutine.
    connect(m_close, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(m_close);
    m_sync->setDefault(true);
    connect(m_sync, &QPushButton::clicked, this, &SyncClocksView::syncSelected);
    buttons->addWidget(m_sync);
    column->addLayout(buttons);

    connect(&m_model.cameraList(), &CameraList::camerasChanged, this, &SyncClocksView::rebuildRows);
    connect(m_runner.get(), &ClockSyncRunner::statusesChanged, this, &SyncClocksView::showStatuses);
    connect(m_runner.get(), &ClockSyncRunner::isRunningChanged, this, &SyncClocksView::updateControls);
    // rebuildRows also applies the runner's statuses, sets the controls and updates the
    // explanation.
    rebuildRows();
    updateExplanation();
}

QStringList SyncClocksView::statusText(const std::optional<ClockSyncRunner::Status> &status)
{
    // No status gives no lines. Any alternative that is not Pending, Running or Done falls to the
    // last branch and yields its message. For example, Done with before "10:00" and after "10:05"
    // gives "Was 10:00" and "Now 10:05".
    if (!status)
        return {};
    return std::visit(
        [](const auto &value) -> QStringList {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, ClockSyncRunner::Pending>)
                return {};
            else if constexpr (std::is_same_v<T, ClockSyncRunner::Running>)
                return { QStringLiteral("Syncing…") };
            else if constexpr (std::is_same_v<T, ClockSyncRunner::Done>)
                return { QStringLiteral("Was ") + value.report.before,
                         QStringLiteral("Now ") + value.report.after };
            else
                return { value.message };
        },
        *status);
}

QString SyncClocksView::explanation(const QByteArray &timeZoneID)
{
    // The zone id is decoded as UTF-8 and placed in the parentheses; for example, "Europe/Berlin"
    // gives "time zone (Europe/Berlin)".
    return QStringLiteral("Sets each camera to this computer's current time, time zone (")
        + QString::fromUtf8(timeZoneID)
        + QStringLiteral(") and daylight-saving state. Foscam NVR channels are set on the camera behind each "
                         "channel (the NVR passes the command on); a Reolink NVR is listed once, for its own "
                         "clock.");
}

bool SyncClocksView::event(QEvent *event)
{
    // The zone may change while the sheet is open; the text shows the zone of each redraw.
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::WindowActivate:
    case QEvent::UpdateRequest:
    case QEvent::Paint:
        // updateExplanation sets the label only when the text differs, so the repaint that a
        // change causes finds the same text and stops there.
        updateExplanation();
        break;
    default:
        break;
    }
    // Every event, including the ones handled above, still goes to QDialog.
    return QDialog::event(event);
}

void SyncClocksView::updateExplanation()
{
    const QString text = explanation(QTimeZone::systemTimeZoneId());
    if (m_explanation->text() != text)
        m_explanation->setText(text);
}

void SyncClocksView::rebuildRows()
{
    // The targets are recomputed from the cameras; a checked id whose target went stays in the
    // set and is ignored at the press.
    for (SyncClockRow *row : std::as_const(m_rows))
        delete row;
    // m_rows and m_rowIDs are parallel, with index i of one matching index i of the other, and
    // showStatuses relies on this.
    m_rows.clear();
    m_rowIDs.clear();
    const QList<ClockSyncTarget> targets = m_model.clockSyncTargets();
    for (const ClockSyncTarget &target : targets) {
        auto *row = new SyncClockRow(target.title, target.subtitle, m_rowsBox);
        const QUuid id = target.id();
        // The check comes from the id set, so a rebuild keeps the user's choices.
        row->checkBox()->setChecked(m_selected.contains(id));
        connect(row->checkBox(), &QCheckBox::toggled, this, [this, id](bool on) {
            if (on)
                m_selected.insert(id);
            else
                m_selected.remove(id);
            // Checking or unchecking can be what first enables or finally disables Sync Selected.
            updateControls();
        });
        // count() - 1 is the stretch's index, so rows keep the targets' order above it.
        m_rowsLayout->insertWidget(m_rowsLayout->count() - 1, row);
        m_rows.append(row);
        m_rowIDs.append(id);
    }
    // New rows start without a status; this gives them the runner's current statuses, so a rebuild
    // during a run keeps the progress shown.
    showStatuses();
    updateControls();
    updateExplanation();
}

void SyncClocksView::showStatuses()
{
    const QHash<QUuid, ClockSyncRunner::Status> &statuses = m_runner->statuses();
    for (int i = 0; i < m_rows.size(); ++i) {
        const auto found = statuses.constFind(m_rowIDs[i]);
        // A row whose id has no entry gets nullopt, which clears its status lines.
        m_rows[i]->showStatus(found == statuses.cend() ? std::nullopt : std::optional(*found));
    }
}

void SyncClocksView::updateControls()
{
    const bool running = m_runner->isRunning();
    for (SyncClockRow *row : std::as_const(m_rows))
        row->checkBox()->setEnabled(!running);
    // While a run is going, the checkboxes and Sync are off; Sync is also off when nothing is
    // checked.
    m_sync->setEnabled(!running && !m_selected.isEmpty());
}

void SyncClocksView::syncSelected()
{
    // This guards against a second run starting and against an empty run.
    if (m_runner->isRunning() || m_selected.isEmpty())
        return;
    QList<CameraConfig> cameras;
    // The targets are recomputed now, in the model's order, and only checked ones are taken; ids
    // whose target went away match nothing.
    for (const ClockSyncTarget &target : m_model.clockSyncTargets())
        if (m_selected.contains(target.id()))
            cameras.append(target.camera);
    // The coroutine starts at once and keeps the runner; nothing waits for it here.
    runClocks(m_runner, std::move(cameras), m_model.managementConnector(), QPointer(this));
}

} // namespace daze

/*
 * Builds the recordings screen's date picker in four layers: plain month arithmetic for a grid
 * whose weekday numbers run Sunday 1 to Saturday 7, a painted day cell, a popup that pages months
 * and loads each month's recorded days from the playback model, and the toolbar button that opens
 * that popup. The button holds at most one popup, placed under itself at the selected day's month,
 * and the popup deletes itself when closed. Each showMonth bumps a generation counter and starts a
 * coroutine, and only a result whose generation still matches is applied. refreshDays derives
 * every cell's state, the failure panel and the spinner from the recorded days, the failure and
 * the loading flag.
 */
#include "UI/Playback/RecordingDatePicker.h"

#include "App/PlaybackModel.h"
#include "Base/Error.h"
#include "UI/LiveGrid/TileStyle.h"
#include "UI/Widgets/ActivitySpinner.h"
#include "UI/Widgets/Icons.h"

#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

namespace daze {

namespace {

// These match the 34×30 that RecordingDayCell::sizeHint returns; blank cells and column minimums
// use them so that every column lines up.
constexpr int kColumnWidth = 34;
constexpr int kRowHeight = 30;
constexpr int kGridSpacing = 2;

// Qt counts Monday 1 … Sunday 7; the grid counts Sunday 1 … Saturday 7.
int sundayFirst(int qtDay)
{
    // Monday 1 becomes 2, Saturday 6 becomes 7, and Sunday 7 wraps to 7 % 7 + 1 = 1.
    return qtDay % 7 + 1;
}

int qtDay(int sundayFirstDay)
{
    // The inverse of sundayFirst: 1 (Sunday) maps back to Qt's 7, and every other day maps down by
    // one.
    return sundayFirstDay == 1 ? 7 : sundayFirstDay - 1;
}

} // namespace

// --- Month arithmetic --------------------------------------------------------------------------

int RecordingMonth::firstWeekday(const QLocale &locale)
{
    return sundayFirst(locale.firstDayOfWeek());
}

QStringList RecordingMonth::weekdaySymbols(const QLocale &locale)
{
    // Each step wraps back into 1…7; for a Monday-first locale (first = 2), i = 0 gives Qt day 1
    // and i = 6 gives (1 + 6) % 7 + 1 = 1, which qtDay turns into Sunday.
    const int first = firstWeekday(locale);
    QStringList symbols;
    for (int i = 0; i < 7; ++i)
        symbols.append(locale.standaloneDayName(qtDay((first - 1 + i) % 7 + 1), QLocale::NarrowFormat));
    return symbols;
}

int RecordingMonth::leadingBlanks(int year, int month, const QLocale &locale)
{
    const QDate first(year, month, 1);
    if (!first.isValid())
        return 0;
    // Adding 7 keeps the difference non-negative before the modulo; a month that starts on a
    // Wednesday (4) in a Monday-first locale (2) gets (4 − 2 + 7) % 7 = 2 blanks.
    return (sundayFirst(first.dayOfWeek()) - firstWeekday(locale) + 7) % 7;
}

QList<RecordingMonth::Cell> RecordingMonth::cells(int year, int month, const QLocale &locale)
{
    QList<Cell> cells;
    const QStringList symbols = weekdaySymbols(locale);
    // Headers come first, so they fill grid row 0; rebuildGrid places cells by their position in
    // this list, not by id.
    for (int i = 0; i < 7; ++i)
        cells.append({ i, CellKind::weekday, symbols[i], 0 });
    const int blanks = leadingBlanks(year, month, locale);
    for (int i = 0; i < blanks; ++i)
        cells.append({ 100 + i, CellKind::blank, {}, 0 });
    const QDate first(year, month, 1);
    // An invalid year-month still yields a grid of 30 days rather than an empty one.
    const int days = first.isValid() ? first.daysInMonth() : 30;
    for (int day = 1; day <= days; ++day)
        cells.append({ 200 + day, CellKind::day, {}, day });
    return cells;
}

QString RecordingMonth::title(int year, int month, const QLocale &locale)
{
    // The group separator is removed so that a year is not shown as "2,026" in locales that group
    // thousands.
    const QString text = locale.standaloneMonthName(month, QLocale::LongFormat) + QLatin1Char(' ')
        + locale.toString(year).remove(locale.groupSeparator());
    QStringList words = text.split(QLatin1Char(' '));
    for (QString &word : words) {
        // Some locales give month names in lower case; only the first character of each
        // space-separated word is raised.
        if (!word.isEmpty())
            word[0] = word[0].toUpper();
    }
    return words.join(QLatin1Char(' '));
}

int RecordingMonth::monthOffset(int year, int month, QDate now)
{
    // With now in March 2026 and a target of December 2024, the result is (−2) × 12 + (12 − 3) =
    // −15.
    return (year - now.year()) * 12 + (month - now.month());
}

// --- Day cell --------------------------------------------------------------------------------------

RecordingDayCell::RecordingDayCell(int day, QWidget *parent)
    : QAbstractButton(parent)
    , m_day(day)
{
    setFixedSize(kColumnWidth, kRowHeight);
    setText(QString::number(day));
    setCursor(Qt::PointingHandCursor);
    // Clicks still work, but the cells never take keyboard focus away from the popup.
    setFocusPolicy(Qt::NoFocus);
}

void RecordingDayCell::setState(bool recorded, bool selected, bool unknown)
{
    // An unchanged state returns early, so refreshDays can call this on every cell without
    // repainting them all.
    if (recorded == m_recorded && selected == m_selected && unknown == m_unknown)
        return;
    m_recorded = recorded;
    m_selected = selected;
    m_unknown = unknown;
    update();
}

void RecordingDayCell::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor accent = TileStyle::accent(this);
    QColor text;
    // The branches are ordered: selected over recorded over unknown, and all other days are drawn
    // dimmed; the bold weight follows m_recorded even on a selected day.
    if (m_selected) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(accent);
        painter.drawRoundedRect(QRectF(rect()), 6, 6);
        text = Qt::white;
    } else if (m_recorded) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(TileStyle::withOpacity(accent, 0.2));
        painter.drawRoundedRect(QRectF(rect()), 6, 6);
        text = palette().color(QPalette::WindowText);
    } else if (m_unknown) {
        text = palette().color(QPalette::WindowText);
    } else {
        text = TileStyle::withOpacity(palette().color(QPalette::PlaceholderText), 0.4);
    }
    QFont font = this->font();
    font.setWeight(m_recorded ? QFont::DemiBold : QFont::Normal);
    painter.setFont(font);
    painter.setPen(text);
    painter.drawText(rect(), Qt::AlignCenter, QString::number(m_day));
}

// --- Popup --------------------------------------------------------------------------------------------

RecordingDatePopup::RecordingDatePopup(PlaybackModel &model, Clock &clock, int year, int month,
                                       QWidget *parent)
    : QFrame(parent, Qt::Popup)
    , m_model(&model)
    , m_clock(clock)
    , m_year(year)
    , m_month(month)
    , m_previous(new QToolButton(this))
    , m_next(new QToolButton(this))
    , m_title(new QLabel(this))
    , m_grid(new QWidget(this))
    , m_spinner(new ActivitySpinner(18, m_grid))
    , m_failurePanel(new QWidget(this))
    , m_failureLabel(new QLabel(m_failurePanel))
    , m_failureRetry(new QPushButton(QStringLiteral("Try Again"), m_failurePanel))
{
    // Closing deletes the popup; the button's QPointer then goes null, which lets open() create a
    // fresh one.
    setAttribute(Qt::WA_DeleteOnClose);
    setFrameShape(QFrame::StyledPanel);
    setFixedWidth(kWidth);

    m_previous->setIcon(Icons::icon(u"chevron.left"));
    m_previous->setAutoRaise(true);
    m_previous->setToolTip(QStringLiteral("Previous Month"));
    m_next->setIcon(Icons::icon(u"chevron.right"));
    m_next->setAutoRaise(true);
    m_next->setToolTip(QStringLiteral("Next Month"));
    connect(m_previous, &QToolButton::clicked, this, [this] { page(-1); });
    connect(m_next, &QToolButton::clicked, this, [this] { page(1); });
    QFont headline = m_title->font();
    headline.setWeight(QFont::DemiBold);
    m_title->setFont(headline);
    m_title->setTextFormat(Qt::PlainText);
    m_title->setAlignment(Qt::AlignCenter);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->addWidget(m_previous);
    header->addStretch();
    header->addWidget(m_title);
    header->addStretch();
    header->addWidget(m_next);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    layout->addLayout(header);
    layout->addWidget(m_grid, 0, Qt::AlignHCenter);
    // refreshDays casts graphicsEffect() to this type to dim the grid while loading, so the effect
    // must be set before showMonth first runs refreshDays.
    m_grid->setGraphicsEffect(new QGraphicsOpacityEffect(m_grid));

    auto *failure = new QVBoxLayout(m_failurePanel);
    failure->setContentsMargins(0, 0, 0, 0);
    failure->setSpacing(6);
    m_failureLabel->setTextFormat(Qt::PlainText);
    m_failureLabel->setWordWrap(true);
    m_failureLabel->setAlignment(Qt::AlignCenter);
    failure->addWidget(m_failureLabel);
    failure->addWidget(m_failureRetry, 0, Qt::AlignHCenter);
    connect(m_failureRetry, &QPushButton::clicked, this, [this] { showMonth(m_year, m_month); });
    m_failurePanel->hide();
    layout->addWidget(m_failurePanel);

    // These only move the selection highlight; the loaded set of recorded days is kept as it is.
    connect(m_model, &PlaybackModel::selectedDateChanged, this, &RecordingDatePopup::refreshDays);
    connect(m_model, &PlaybackModel::deviceTimeZoneChanged, this, &RecordingDatePopup::refreshDays);
    showMonth(year, month);
}

RecordingDatePopup::~RecordingDatePopup() = default;

QDate RecordingDatePopup::now() const
{
    // If the model is gone, the system zone stands in so that paging still has a current month to
    // measure against.
    const QTimeZone zone = m_model ? m_model->deviceTimeZone() : QTimeZone::systemTimeZone();
    return m_clock.wallNow().toTimeZone(zone).date();
}

QString RecordingDatePopup::monthTitle() const
{
    return RecordingMonth::title(m_year, m_month, QLocale());
}

bool RecordingDatePopup::canPage(int delta) const
{
    const QDate target = QDate(m_year, m_month, 1).addMonths(delta);
    if (!target.isValid())
        return false;
    const int offset = RecordingMonth::monthOffset(target.year(), target.month(), now());
    // Paging is allowed only within the recorder's current month and the 24 months before it; from
    // the current month, canPage(1) gives offset 1 and is false.
    return offset >= -kMonthsBack && offset <= 0;
}

void RecordingDatePopup::page(int delta)
{
    const QDate target = QDate(m_year, m_month, 1).addMonths(delta);
    // The range is not checked here; refreshHeader disables the buttons at either end instead.
    if (target.isValid())
        showMonth(target.year(), target.month());
}

void RecordingDatePopup::showMonth(int year, int month)
{
    m_year = year;
    m_month = month;
    // The old month's days go at once: none of the new month can be picked before its own
    // set arrives.
    m_recordedDays.clear();
    // Clearing the failure together with setting m_loading disables every day until loadMonth
    // answers.
    m_failure.reset();
    m_loading = true;
    const quint64 generation = ++m_generation;
    rebuildGrid();
    refreshHeader();
    // The coroutine holds only a QPointer and the generation, so after its await it can tell
    // whether the popup was deleted or has moved on to a newer request.
    loadMonth(this, year, month, generation);
}

void RecordingDatePopup::rebuildGrid()
{
    // This also deletes the old spinner, which is a grid child, so a new one is made below; m_days
    // is cleared because its cells are deleted here.
    qDeleteAll(m_grid->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly));
    m_days.clear();
    // A widget holds one layout, so the old layout is deleted before the new QGridLayout is
    // installed.
    delete m_grid->layout();
    auto *grid = new QGridLayout(m_grid);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(kGridSpacing);
    grid->setVerticalSpacing(kGridSpacing);
    for (int column = 0; column < 7; ++column)
        grid->setColumnMinimumWidth(column, kColumnWidth);

    m_cells = RecordingMonth::cells(m_year, m_month, QLocale());
    const QFont small = TileStyle::caption2(this);
    int position = 0;
    for (const RecordingMonth::Cell &cell : std::as_const(m_cells)) {
        QWidget *widget = nullptr;
        switch (cell.kind) {
        case RecordingMonth::CellKind::weekday: {
            auto *label = new QLabel(cell.text, m_grid);
            label->setTextFormat(Qt::PlainText);
            label->setAlignment(Qt::AlignCenter);
            label->setFont(small);
            QPalette palette = label->palette();
            palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
            label->setPalette(palette);
            widget = label;
            break;
        }
        case RecordingMonth::CellKind::blank:
            widget = new QWidget(m_grid);
            widget->setFixedSize(kColumnWidth, kRowHeight);
            break;
        case RecordingMonth::CellKind::day: {
            auto *day = new RecordingDayCell(cell.day, m_grid);
            connect(day, &QAbstractButton::clicked, this, [this, number = cell.day] { pick(number); });
            m_days.append(day);
            widget = day;
            break;
        }
        }
        // With 2 leading blanks, day 1 sits at position 7 + 2 = 9, which is row 1, column 2.
        grid->addWidget(widget, position / 7, position % 7);
        ++position;
    }
    // The spinner is not placed in the layout; refreshDays centres it over the grid and raises it.
    m_spinner = new ActivitySpinner(18, m_grid);
    refreshDays();
    // The number of week rows changes from month to month, and with it the popup's height.
    adjustSize();
}

RecordingDayCell *RecordingDatePopup::dayCell(int day) const
{
    for (RecordingDayCell *cell : m_days) {
        if (cell->day() == day)
            return cell;
    }
    return nullptr;
}

void RecordingDatePopup::refreshHeader()
{
    m_title->setText(monthTitle());
    m_previous->setEnabled(canPage(-1));
    m_next->setEnabled(canPage(1));
}

void RecordingDatePopup::refreshDays()
{
    std::optional<QDate> selected;
    if (m_model)
        selected = m_model->selectedDate().toTimeZone(m_model->deviceTimeZone()).date();
    for (RecordingDayCell *cell : std::as_const(m_days)) {
        const bool recorded = m_recordedDays.contains(cell->day());
        const bool isSelected = selected && selected->year() == m_year && selected->month() == m_month
            && selected->day() == cell->day();
        // A month not loaded is no month without recordings: every day may be picked.
        const bool unknown = m_failure.has_value();
        cell->setState(recorded, isSelected, unknown);
        // Outside a failed month, only days with recordings are clickable, and no day is clickable
        // while a month loads.
        cell->setEnabled((recorded || unknown) && !m_loading);
    }
    if (m_failure)
        m_failureLabel->setText(failureText(*m_failure));
    // The panel is toggled and the popup resized only when its visibility disagrees with
    // m_failure, not on every refresh.
    if (m_failurePanel->isHidden() == m_failure.has_value()) {
        m_failurePanel->setVisible(m_failure.has_value());
        adjustSize();
    }
    static_cast<QGraphicsOpacityEffect *>(m_grid->graphicsEffect())->setOpacity(m_loading ? 0.5 : 1.0);
    m_spinner->setVisible(m_loading);
    // Centred on the grid's size hint, because the spinner is a free child with no layout
    // position.
    m_spinner->move((m_grid->sizeHint().width() - m_spinner->width()) / 2,
                    (m_grid->sizeHint().height() - m_spinner->height()) / 2);
    m_spinner->raise();
}

void RecordingDatePopup::pick(int day)
{
    // These guards match the cells' enabled rule, so a call from code follows the same rules as a
    // click.
    if (!m_model || m_loading || (!m_recordedDays.contains(day) && !m_failure))
        return;
    m_model->selectDay(m_year, m_month, day);
    close();
}

void RecordingDatePopup::hideEvent(QHideEvent *event)
{
    QFrame::hideEvent(event);
    // A month still loading is dropped when it comes.
    ++m_generation;
}

QCoro::Task<> RecordingDatePopup::loadMonth(QPointer<RecordingDatePopup> self, int year, int month,
                                            quint64 generation)
{
    if (!self || !self->m_model)
        co_return;
    QSet<int> days;
    std::optional<QString> failure;
    // Each kind of error becomes a failure text; an unknown exception gives an empty string, which
    // failureText turns into the plain sentence, and which still counts as a failure.
    try {
        days = co_await self->m_model->recordingDays(year, month);
    } catch (const Error &error) {
        failure = error.userText();
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    } catch (...) {
        failure = QString();
    }
    // The popup may have been deleted, hidden or moved to another month during the await; in any
    // of these cases the result is dropped.
    if (!self || self->m_generation != generation)
        co_return;
    self->m_recordedDays = std::move(days);
    self->m_failure = std::move(failure);
    self->m_loading = false;
    self->refreshDays();
    // Emitted only for a result that was actually applied.
    Q_EMIT self->monthLoaded(year, month);
}

QString RecordingDatePopup::failureText(const QString &reason)
{
    if (reason.isEmpty())
        return QStringLiteral("Could not load this month's recordings.");
    return QStringLiteral("Could not load this month's recordings (") + reason + QStringLiteral(").");
}

// --- Button --------------------------------------------------------------------------------------------

RecordingDatePicker::RecordingDatePicker(PlaybackModel &model, Clock &clock, QWidget *parent)
    : QToolButton(parent)
    , m_model(&model)
    , m_clock(clock)
{
    setIcon(Icons::icon(u"calendar"));
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setAccessibleName(QStringLiteral("Date"));
    connect(this, &QToolButton::clicked, this, &RecordingDatePicker::open);
    connect(m_model, &PlaybackModel::selectedDateChanged, this, &RecordingDatePicker::refreshText);
    connect(m_model, &PlaybackModel::deviceTimeZoneChanged, this, &RecordingDatePicker::refreshText);
    refreshText();
}

RecordingDatePicker::~RecordingDatePicker()
{
    // Closing deletes the popup through WA_DeleteOnClose before the button itself goes.
    if (m_popup)
        m_popup->close();
}

QString RecordingDatePicker::dayText(QDate day, const QLocale &locale)
{
    // The locale's short form with the whole year: "12/14/2026", "14.12.2026".
    QString format = locale.dateFormat(QLocale::ShortFormat);
    // Only a lone "yy" is widened, since the lookarounds skip one inside "yyyy": "M/d/yy" becomes
    // "M/d/yyyy", while "dd.MM.yyyy" stays as it is.
    static const QRegularExpression twoDigitYear(QStringLiteral("(?<!y)yy(?!y)"));
    format.replace(twoDigitYear, QStringLiteral("yyyy"));
    return locale.toString(day, format);
}

void RecordingDatePicker::refreshText()
{
    if (!m_model)
        return;
    setText(dayText(m_model->selectedDate().toTimeZone(m_model->deviceTimeZone()).date(), QLocale()));
}

void RecordingDatePicker::open()
{
    // At most one popup exists at a time; m_popup becomes null again once that popup closes and
    // deletes itself.
    if (!m_model || m_popup)
        return;
    const QDate day = m_model->selectedDate().toTimeZone(m_model->deviceTimeZone()).date();
    m_popup = new RecordingDatePopup(*m_model, m_clock, day.year(), day.month(), this);
    // A Qt::Popup is a top-level window, so it is placed in global coordinates, just below the
    // button's bottom edge.
    m_popup->move(mapToGlobal(QPoint(0, height())));
    m_popup->show();
}

} // namespace daze

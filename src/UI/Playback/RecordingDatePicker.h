#pragma once

#include "Base/Clock.h"

#include <QAbstractButton>
#include <QDate>
#include <QFrame>
#include <QLocale>
#include <QPointer>
#include <QSet>
#include <QTimeZone>
#include <QToolButton>

#include <QCoroTask>

#include <optional>

class QLabel;
class QPushButton;

namespace daze {

class ActivitySpinner;
class PlaybackModel;

// The month grid of the date picker, as plain values: which cells a month shows in a locale.
struct RecordingMonth
{
    enum class CellKind { weekday, day, blank };
    struct Cell
    {
        // Headers 0…6 (their column), leading blanks 100 + i, days 200 + day: unique within a
        // month, and a day keeps its id from month to month.
        int id = 0;
        CellKind kind = CellKind::blank;
        QString text; // a header's weekday
        int day = 0;

        bool operator==(const Cell &) const = default;
    };

    // The locale's first weekday, 1 = Sunday … 7 = Saturday.
    static int firstWeekday(const QLocale &locale);
    // The locale's narrowest stand-alone weekday names, starting at its first weekday.
    static QStringList weekdaySymbols(const QLocale &locale);
    // Blanks before day 1 of the month (a Gregorian month).
    static int leadingBlanks(int year, int month, const QLocale &locale);
    // Headers, blanks, days 1 … days in month (30 when the month is no date).
    static QList<Cell> cells(int year, int month, const QLocale &locale);
    // "December 2026", "Dezember 2026": the stand-alone month name and the year, each word
    // capitalised.
    static QString title(int year, int month, const QLocale &locale);
    // Months from `now`'s month to year-month (negative: earlier).
    static int monthOffset(int year, int month, QDate now);
};

// One day of the grid: its number on a rounded background, tinted when the day has recordings,
// filled with the accent when it is the selected day. In a month that could not be loaded no
// day is known to be without recordings: each is drawn plain and can be picked.
class RecordingDayCell : public QAbstractButton
{
    Q_OBJECT

public:
    RecordingDayCell(int day, QWidget *parent = nullptr);

    int day() const { return m_day; }
    void setState(bool recorded, bool selected, bool unknown = false);
    bool isRecorded() const { return m_recorded; }
    bool isUnknown() const { return m_unknown; }
    bool isSelected() const { return m_selected; }

    QSize sizeHint() const override { return QSize(34, 30); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_day;
    bool m_recorded = false;
    bool m_selected = false;
    bool m_unknown = false;
};

// The popup under the date button: a month of the current recorder with its recorded days,
// paged from the recorder's current month back 24 months. Every month shown loads its recorded
// days from the model; only the newest month's answer is kept, and while one loads no day can be
// picked. Picking a recorded day selects it on the model and closes the popup. A month whose
// lookup failed says so under the grid with "Try Again", and any of its days can be picked
// (none is known to be without recordings).
class RecordingDatePopup : public QFrame
{
    Q_OBJECT

public:
    static constexpr int kWidth = 274;
    static constexpr int kMonthsBack = 24;

    RecordingDatePopup(PlaybackModel &model, Clock &clock, int year, int month, QWidget *parent = nullptr);
    ~RecordingDatePopup() override;

    int shownYear() const { return m_year; }
    int shownMonth() const { return m_month; }
    const QSet<int> &recordedDays() const { return m_recordedDays; }
    bool isLoading() const { return m_loading; }
    // Why the shown month could not be loaded, or none.
    const std::optional<QString> &failure() const { return m_failure; }
    QString monthTitle() const;
    const QList<RecordingMonth::Cell> &cells() const { return m_cells; }

    bool canPage(int delta) const;
    void page(int delta);
    // Picks a day as its cell's click does (only a recorded one is taken, or any in a month
    // that could not be loaded).
    void pick(int day);
    // The sentence of a month whose lookup failed.
    static QString failureText(const QString &reason);

    QToolButton *previousButton() const { return m_previous; }
    QToolButton *nextButton() const { return m_next; }
    RecordingDayCell *dayCell(int day) const;
    ActivitySpinner *spinner() const { return m_spinner; }
    QWidget *grid() const { return m_grid; }
    QLabel *failureLabel() const { return m_failureLabel; }
    QPushButton *failureRetryButton() const { return m_failureRetry; }

Q_SIGNALS:
    // A month's recorded days arrived and are shown.
    void monthLoaded(int year, int month);

protected:
    void hideEvent(QHideEvent *event) override;

private:
    void showMonth(int year, int month);
    void rebuildGrid();
    void refreshDays();
    void refreshHeader();
    QDate now() const;
    static QCoro::Task<> loadMonth(QPointer<RecordingDatePopup> self, int year, int month,
                                   quint64 generation);

    QPointer<PlaybackModel> m_model;
    Clock &m_clock;
    int m_year;
    int m_month;
    QSet<int> m_recordedDays;
    bool m_loading = false;
    std::optional<QString> m_failure;
    quint64 m_generation = 0;
    QList<RecordingMonth::Cell> m_cells;

    QToolButton *m_previous;
    QToolButton *m_next;
    QLabel *m_title;
    QWidget *m_grid;
    ActivitySpinner *m_spinner;
    QWidget *m_failurePanel;
    QLabel *m_failureLabel;
    QPushButton *m_failureRetry;
    QList<RecordingDayCell *> m_days;
};

// The date button of the recordings screen's toolbar: the selected day in the user's medium
// form, taken in the recorder's zone; a click opens the month popup under it.
class RecordingDatePicker : public QToolButton
{
    Q_OBJECT

public:
    // The model must outlive the picker; the clock tells the recorder's current month.
    explicit RecordingDatePicker(PlaybackModel &model, Clock &clock = Clock::system(),
                                 QWidget *parent = nullptr);
    ~RecordingDatePicker() override;

    // Opens the popup at the selected day's month.
    void open();
    RecordingDatePopup *popup() const { return m_popup; }

    // The button's text for a day.
    static QString dayText(QDate day, const QLocale &locale);

private:
    void refreshText();

    QPointer<PlaybackModel> m_model;
    Clock &m_clock;
    QPointer<RecordingDatePopup> m_popup;
};

} // namespace daze

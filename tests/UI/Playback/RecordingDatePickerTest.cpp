// The date picker: the month grid in two locales, and the popup over a real playback model with
// the fake recorder in a zone unlike the machine's (paging bounds, loading, quick paging).
#include "UI/Playback/RecordingDatePicker.h"
#include "UI/Playback/PlaybackScreenTestSupport.h"
#include "UI/Widgets/ActivitySpinner.h"
#include "support/RunTask.h"

#include <QGraphicsOpacityEffect>
#include <QToolButton>

#include <gtest/gtest.h>

namespace daze {
namespace {

using namespace daze::test;
using Cell = RecordingMonth::Cell;
using CellKind = RecordingMonth::CellKind;

// Tests the date picker at two levels. The first is RecordingMonth's month grid, titles and day
// texts in a German and an American locale. The second is a fixture that starts a playback model
// on a fake recorder filing in UTC+14 and opens a RecordingDatePopup over it. The fixture sets the
// default locale to German for the popup's texts and sets it back to C in its destructor. Popup
// checks wait with waitUntil wherever a month's recorded days load or the popup closes, because
// both finish after the call that starts them. blanks counts the padding cells before the first
// day.
int blanks(const QList<Cell> &cells)
{
    return int(
        std::count_if(cells.begin(), cells.end(), [](const Cell &c) { return c.kind == CellKind::blank; }));
}

TEST(RecordingMonth, FollowsTheLocalesFirstWeekdayAndNames)
{
    // February 2026 starts on a Sunday.
    const QLocale german(QLocale::German, QLocale::Germany);
    const QLocale american(QLocale::English, QLocale::UnitedStates);
    // Each grid starts with seven weekday headers. The German week starts on Monday, so 1
    // February, a Sunday, needs six blanks; the American week starts on Sunday and needs none.
    const QList<Cell> de = RecordingMonth::cells(2026, 2, german);
    const QList<Cell> us = RecordingMonth::cells(2026, 2, american);
    EXPECT_EQ(blanks(de), 6);
    EXPECT_EQ(blanks(us), 0);
    EXPECT_EQ(de[0].text, german.standaloneDayName(Qt::Monday, QLocale::NarrowFormat));
    EXPECT_EQ(us[0].text, american.standaloneDayName(Qt::Sunday, QLocale::NarrowFormat));
    // In this grid the headers take ids from 0, the first blank takes 100, and day d takes 200 +
    // d. Day 1, at index 7 + 6 = 13, is therefore 201.
    EXPECT_EQ(de[0].id, 0);
    EXPECT_EQ(de[7].id, 100);
    EXPECT_EQ(de[13].id, 200 + 1);
    EXPECT_EQ(RecordingMonth::title(2026, 2, german), QStringLiteral("Februar 2026"));
    EXPECT_EQ(RecordingMonth::title(2026, 2, american), QStringLiteral("February 2026"));
    EXPECT_EQ(RecordingDatePicker::dayText(QDate(2026, 2, 8), german), QStringLiteral("08.02.2026"));
    EXPECT_EQ(RecordingDatePicker::dayText(QDate(2026, 2, 8), american), QStringLiteral("2/8/2026"));

    // A leap February: 29 days, 201 … 229.
    const QList<Cell> leap = RecordingMonth::cells(2028, 2, american);
    QList<int> days;
    for (const Cell &cell : leap) {
        if (cell.kind == CellKind::day)
            days.append(cell.id);
    }
    ASSERT_EQ(days.size(), 29);
    EXPECT_EQ(days.first(), 201);
    EXPECT_EQ(days.last(), 229);
}

// The recorder files in UTC+14 while the clock says 2026-12-31 12:00 UTC: for the recorder it is
// already 2027-01-01.
class DatePickerPopup : public ::testing::Test
{
protected:
    DatePickerPopup()
    {
        // The calendar cache is reached through PlaybackModel itself, not through a model
        // instance. Clearing it keeps months loaded by an earlier test from skipping the loading
        // path.
        PlaybackModel::calendarCache().clear();
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        cameras = { screenCamera(QStringLiteral("A"), 9443) };
        recorder.zone = QTimeZone("Pacific/Kiritimati");
        recorder.channels = { { cameras[0].id, 0 } };
        // Keys are year × 100 + month, and the values are the recorded days: one in January 2027,
        // two in December, and one each in November and October.
        recorder.days = { { 202701, { 1 } }, { 202612, { 3, 4 } }, { 202611, { 20 } }, { 202610, { 9 } } };
        model = screenModel(cameras, recorder, clock);
        // Started before the picker is built; the first test checks that the model is active.
        model->start();
        picker = std::make_unique<RecordingDatePicker>(*model, clock);
    }
    ~DatePickerPopup() override
    {
        // The picker is destroyed while the German default still holds; the default then goes back
        // to C for later tests.
        picker.reset();
        QLocale::setDefault(QLocale::c());
    }

    RecordingDatePopup &popup()
    {
        // Opens a popup only if none is open, so repeated calls within a test return the same one.
        if (!picker->popup())
            picker->open();
        return *picker->popup();
    }
    QList<int> enabledDays()
    {
        QList<int> days;
        for (int d = 1; d <= 31; ++d) {
            // dayCell returns null for days the month lacks, such as 31 in November, so one scan
            // from 1 to 31 works for every month.
            if (RecordingDayCell *cell = popup().dayCell(d); cell && cell->isEnabled())
                days.append(d);
        }
        return days;
    }

    QList<CameraConfig> cameras;
    ScreenRecorder recorder;
    ManualClock clock { QDateTime(QDate(2026, 12, 31), QTime(12, 0), Qt::UTC) };
    std::unique_ptr<PlaybackModel> model;
    std::unique_ptr<RecordingDatePicker> picker;
};

TEST_F(DatePickerPopup, WorksInTheRecordersZone)
{
    ASSERT_TRUE(model->isActive());
    // At 12:00 UTC on 31 December, the UTC+14 recorder is at 02:00 on 1 January 2027. The picker
    // shows that day in the German format.
    EXPECT_EQ(picker->text(), QStringLiteral("01.01.2027"));
    RecordingDatePopup &shown = popup();
    EXPECT_EQ(shown.width(), RecordingDatePopup::kWidth);
    EXPECT_EQ(shown.shownYear(), 2027);
    EXPECT_EQ(shown.shownMonth(), 1);
    EXPECT_EQ(shown.monthTitle(), QStringLiteral("Januar 2027"));
    ASSERT_TRUE(waitUntil([&] { return !shown.isLoading(); }));
    EXPECT_EQ(enabledDays(), QList<int> { 1 });
    EXPECT_TRUE(shown.dayCell(1)->isSelected());
    // January 2027 is the recorder's current month, so there is no next page.
    EXPECT_FALSE(shown.nextButton()->isEnabled());
    EXPECT_TRUE(shown.previousButton()->isEnabled());

    // A day without recordings cannot be picked.
    shown.dayCell(2)->click();
    // The popup is still open after clicking a day with no recordings.
    EXPECT_TRUE(picker->popup());
    shown.page(-1);
    ASSERT_TRUE(waitUntil([&] { return !shown.isLoading(); }));
    EXPECT_EQ(enabledDays(), (QList<int> { 3, 4 }));
    shown.dayCell(4)->click();
    // Closing is waited for rather than assumed to be immediate. The chosen date is then read in
    // the recorder's zone.
    EXPECT_TRUE(waitUntil([&] { return !picker->popup(); }));
    EXPECT_EQ(model->selectedDate().toTimeZone(recorder.zone).date(), QDate(2026, 12, 4));
    EXPECT_EQ(picker->text(), QStringLiteral("04.12.2026"));
}

TEST_F(DatePickerPopup, PagesFromTheCurrentMonthBackTwentyFourMonths)
{
    RecordingDatePopup &shown = popup();
    // Twenty-four steps back from January 2027 reach January 2025, the earliest month that can be
    // shown.
    for (int i = 0; i < 24; ++i) {
        ASSERT_TRUE(shown.canPage(-1)) << i;
        shown.page(-1);
    }
    EXPECT_EQ(shown.shownYear(), 2025);
    EXPECT_EQ(shown.shownMonth(), 1);
    EXPECT_FALSE(shown.canPage(-1));
    EXPECT_FALSE(shown.previousButton()->isEnabled());
    EXPECT_TRUE(shown.nextButton()->isEnabled());

    // Opened on a day 26 months back: neither way; at 25 only forward.
    picker->popup()->close();
    ASSERT_TRUE(waitUntil([&] { return !picker->popup(); }));
    // Counted from January 2027, November 2024 is 26 months back and December 2024 is 25.
    model->selectDay(2024, 11, 15);
    EXPECT_FALSE(popup().canPage(-1));
    EXPECT_FALSE(popup().canPage(1));
    popup().close();
    ASSERT_TRUE(waitUntil([&] { return !picker->popup(); }));
    model->selectDay(2024, 12, 15);
    EXPECT_FALSE(popup().canPage(-1));
    EXPECT_TRUE(popup().canPage(1));
    // The selected day is drawn selected though it has no recordings, and stays disabled.
    ASSERT_TRUE(waitUntil([&] { return !popup().isLoading(); }));
    EXPECT_TRUE(popup().dayCell(15)->isSelected());
    EXPECT_FALSE(popup().dayCell(15)->isEnabled());
}

TEST_F(DatePickerPopup, WhileLoadingNothingCanBePickedAndOnlyTheLastMonthIsKept)
{
    RecordingDatePopup &shown = popup();
    ASSERT_TRUE(waitUntil([&] { return !shown.isLoading(); }));
    // The gate holds the next recordingDays request, so December stays loading until that request
    // is released.
    recorder.made.last()->gate().holdNext(QStringLiteral("recordingDays"));
    shown.page(-1); // December: held
    ASSERT_TRUE(recorder.made.last()->gate().isHeld(QStringLiteral("recordingDays")));
    EXPECT_TRUE(shown.isLoading());
    EXPECT_TRUE(enabledDays().isEmpty());
    EXPECT_TRUE(shown.spinner()->isVisibleTo(&shown));
    // While a month loads, the grid is dimmed to half opacity through its graphics effect.
    EXPECT_EQ(static_cast<QGraphicsOpacityEffect *>(shown.grid()->graphicsEffect())->opacity(), 0.5);

    // Two more pages are taken while December is still held.
    shown.page(-1); // November answers at once
    shown.page(-1); // October too
    recorder.made.last()->gate().release(QStringLiteral("recordingDays"));
    ASSERT_TRUE(
        waitUntil([&] { return !recorder.made.last()->gate().isHeld(QStringLiteral("recordingDays")); }));
    ASSERT_TRUE(waitUntil([&] { return !shown.isLoading(); }));
    // Only the month shown last, October, is applied. December's answer, released late, does not
    // replace October's days.
    EXPECT_EQ(shown.shownMonth(), 10);
    EXPECT_FALSE(shown.isLoading());
    EXPECT_EQ(shown.recordedDays(), QSet<int> { 9 });
    EXPECT_EQ(enabledDays(), QList<int> { 9 });
    EXPECT_FALSE(shown.spinner()->isVisibleTo(&shown));
}

} // namespace
} // namespace daze

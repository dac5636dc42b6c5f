#pragma once

#include "Devices/ClockSyncRunner.h"

#include <QDialog>
#include <QHash>
#include <QList>
#include <QSet>
#include <QUuid>

#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace daze {

class AppModel;

// One line of the clock sheet: a checkbox without a label, then the target's title, its
// subtitle and the status of its latest run.
class SyncClockRow : public QWidget
{
    Q_OBJECT

public:
    SyncClockRow(const QString &title, const std::optional<QString> &subtitle, QWidget *parent = nullptr);

    QCheckBox *checkBox() const { return m_check; }
    QLabel *titleLabel() const { return m_title; }
    QLabel *subtitleLabel() const { return m_subtitle; }
    // Replaces the status lines; nothing is redrawn when the status is the one shown.
    void showStatus(const std::optional<ClockSyncRunner::Status> &status);
    const std::optional<ClockSyncRunner::Status> &status() const { return m_status; }
    // The status lines' texts, top to bottom (none while nothing is shown).
    QStringList statusTexts() const;

private:
    QCheckBox *m_check;
    QLabel *m_title;
    QLabel *m_subtitle = nullptr;
    QWidget *m_statusBox = nullptr;
    QVBoxLayout *m_lines;
    std::optional<ClockSyncRunner::Status> m_status;
};

// The sheet that sets camera and recorder clocks to this computer's time, zone and
// daylight-saving state: the model's clock-sync targets as a checklist (every target of the
// moment the sheet is made starts checked), one runner over the checked ones, each row showing
// its progress and result.
//
// The runner belongs to the sheet and to the run it is doing: closing the sheet mid-run neither
// stops the run nor lets it touch the closed sheet, and a sheet opened again starts with a
// runner of its own.
class SyncClocksView : public QDialog
{
    Q_OBJECT

public:
    explicit SyncClocksView(AppModel &model, QWidget *parent = nullptr);

    // The status lines of one row: nothing for none or pending, "Syncing…" while running, "Was
    // …" and "Now …" when done, the failure text as the runner stored it.
    static QStringList statusText(const std::optional<ClockSyncRunner::Status> &status);
    // "Sets each camera to this computer's current time, time zone (<zone>) and …" (the system's zone).
    static QString explanation(const QByteArray &timeZoneID);

    const ClockSyncRunner &runner() const { return *m_runner; }
    const QSet<QUuid> &selected() const { return m_selected; }
    // The rows, in the order of the model's targets, and each row's camera id.
    QList<SyncClockRow *> rows() const { return m_rows; }
    QList<QUuid> rowIDs() const { return m_rowIDs; }
    QLabel *explanationLabel() const { return m_explanation; }
    QPushButton *syncButton() const { return m_sync; }
    QPushButton *closeButton() const { return m_close; }

    // "Sync Selected": starts a run over the checked targets of the model's current list.
    void syncSelected();

Q_SIGNALS:
    // A run this sheet started has finished (not sent when the sheet is gone by then).
    void runFinished();

protected:
    bool event(QEvent *event) override;

private:
    void rebuildRows();
    void showStatuses();
    void updateControls();
    void updateExplanation();

    AppModel &m_model;
    std::shared_ptr<ClockSyncRunner> m_runner;
    QSet<QUuid> m_selected;
    QLabel *m_explanation;
    QWidget *m_rowsBox;
    QVBoxLayout *m_rowsLayout;
    QList<SyncClockRow *> m_rows;
    QList<QUuid> m_rowIDs;
    QPushButton *m_close;
    QPushButton *m_sync;
};

} // namespace daze

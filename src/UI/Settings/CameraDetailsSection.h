#pragma once

#include "Model/CameraDetails.h"

#include <QList>
#include <QString>
#include <QWidget>

#include <variant>

class QCheckBox;
class QFormLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace daze {

// The state of the camera form's details section.
namespace CameraDetailsState {
struct Loaded
{
    CameraDetails details;
    friend bool operator==(const Loaded &, const Loaded &) = default;
};
struct Failed
{
    QString message; // the failure's user-facing text
    friend bool operator==(const Failed &, const Failed &) = default;
};
struct Idle
{
    friend bool operator==(const Idle &, const Idle &) = default;
};
struct Loading
{
    friend bool operator==(const Loading &, const Loading &) = default;
};
using State = std::variant<Loaded, Failed, Idle, Loading>;
} // namespace CameraDetailsState

// What the camera form shows of the device below its own rows: a divider, then a progress
// line, the failure with "Retry", the password hint, or the device's rows (each value plain,
// selectable text that wraps) followed, when the device reported its on-screen display, by the
// two overlay switches and their help text. The switches are the form's; the section only shows
// them. Everything shown came from a device, so nothing is read as markup.
class CameraDetailsSection : public QWidget
{
    Q_OBJECT

public:
    explicit CameraDetailsSection(QWidget *parent = nullptr);

    // Shows a state; the overlay switches are set by the form before a loaded state is shown.
    void showState(const CameraDetailsState::State &state);

    QCheckBox *nameSwitch() const { return m_showName; }
    QCheckBox *timeSwitch() const { return m_showTime; }
    QPushButton *retryButton() const { return m_retry; }
    // The line above the rows: progress, failure or hint text; empty once loaded.
    QString messageText() const;
    // The detail rows shown, as (label, value), top to bottom.
    QList<CameraDetails::Row> shownRows() const;
    bool switchesShown() const;

Q_SIGNALS:
    void retryRequested();

private:
    void clearRows();

    QWidget *m_busy; // progress indicator and its text
    QLabel *m_busyText;
    QLabel *m_message; // failure or hint
    QPushButton *m_retry;
    QWidget *m_rowsBox;
    QFormLayout *m_rows;
    QCheckBox *m_showName;
    QCheckBox *m_showTime;
    QLabel *m_overlayHelp;
};

} // namespace daze

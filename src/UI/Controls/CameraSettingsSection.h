#pragma once

#include "Model/CameraSetting.h"

#include <QMap>
#include <QPointer>
#include <QWidget>

#include <utility>

class QMessageBox;
class QVBoxLayout;

namespace daze {

class Clock;
class ContinuousSlider;
class PTZPanelModel;
class SliderStepButton;

// One level setting (floodlight brightness, speaker volume): its label, then "Less", a slider
// over the camera's range and "More". The slider sends only when let go (or changed by key or
// wheel); each step sends the level five away, clamped to the range, even when unchanged. While
// dragged, the slider ignores the camera's readings.
class SettingLevelRow : public QWidget
{
    Q_OBJECT

public:
    SettingLevelRow(PTZPanelModel &panel, CameraSettingID id, CameraSetting::Level level, Clock &clock,
                    QWidget *parent = nullptr);

    CameraSettingID id() const { return m_id; }
    // The model's level and range.
    void setLevel(CameraSetting::Level level);
    void nudge(int delta);

    double value() const;
    bool isDragging() const;
    ContinuousSlider *slider() const { return m_slider; }
    SliderStepButton *less() const { return m_less; }
    SliderStepButton *more() const { return m_more; }

private:
    void updateHelp();

    QPointer<PTZPanelModel> m_panel;
    CameraSettingID m_id;
    CameraSetting::Level m_level;
    ContinuousSlider *m_slider;
    SliderStepButton *m_less;
    SliderStepButton *m_more;
};

// The "Camera" section: one row per setting the camera reported, in the list's order, keyed by
// the setting's id and updated in place (a read-back keeps a row's slider state). A switch for
// on/off, a segmented picker for a choice, a level row, and a button that asks before it sounds
// the siren. Every change goes to the panel, which shows it at once and talks to the camera;
// every write of a control from the model happens with its signals blocked, so a read-back is
// never sent back.
class CameraSettingsSection : public QWidget
{
    Q_OBJECT

public:
    CameraSettingsSection(PTZPanelModel &panel, Clock &clock, QWidget *parent = nullptr);

    // Title and symbol of a setting's label.
    static std::pair<QString, QString> label(CameraSettingID id);
    // How an option of a choice reads.
    static QString optionTitle(const QString &option);

    // The row of a setting; null when the list has none with that id.
    QWidget *row(CameraSettingID id) const { return m_rows.value(id).data(); }
    // The siren question while it is open; null otherwise.
    QMessageBox *sirenDialog() const { return m_sirenDialog; }

private:
    void rebuild();
    QWidget *makeRow(const CameraSetting &setting);
    void updateRow(QWidget *row, const CameraSetting &setting);
    void soundSiren();

    QPointer<PTZPanelModel> m_panel;
    Clock &m_clock;
    QVBoxLayout *m_rowsLayout;
    QMap<CameraSettingID, QPointer<QWidget>> m_rows;
    // The value kind each row was built for: a row whose kind changes is built anew.
    QMap<CameraSettingID, int> m_kinds;
    QPointer<QMessageBox> m_sirenDialog;
};

} // namespace daze

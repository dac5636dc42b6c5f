#pragma once

#include "Model/PTZValues.h"
#include "UI/Controls/PressableControl.h"

#include <QDialog>
#include <QHash>
#include <QMessageBox>
#include <QPointer>
#include <QUuid>

#include <QCoroTask>

#include <optional>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace daze {

class PTZPanelModel;
class PresetListSection;

// A small borderless symbol button with the hover background ("plus", "ellipsis.circle").
class SymbolButton : public PressableControl
{
    Q_OBJECT

public:
    SymbolButton(QString symbol, const QString &help, QSize size, QWidget *parent = nullptr);
    void accessiblePress() override { Q_EMIT clicked(); }
    QSize sizeHint() const override { return m_size; }

Q_SIGNALS:
    void clicked();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QString m_symbol;
    QSize m_size;
    bool m_down = false;
};

// The clickable part of a preset row: the drag handle (shown while the pointer is over the row)
// and the preset's name, drawn as plain text and cut with an ellipsis when long. A click goes to
// the preset; a drag carries the preset's id as text/plain to reorder the list.
class PresetRowLabel : public PressableControl
{
    Q_OBJECT

public:
    PresetRowLabel(PresetListSection &section, QWidget *parent);
    void setPreset(const PTZPreset &preset);
    void setHandleShown(bool shown);
    bool isHandleShown() const { return m_handleShown; }
    void accessiblePress() override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    PresetListSection &m_section;
    PTZPreset m_preset;
    bool m_handleShown = false;
    std::optional<QPoint> m_pressAt;
};

// One row of the preset list: the label, then a lock for a preset built into the camera or the
// "Change or delete this preset" menu. Every row is a drop target: a drag of our own entering it
// moves the dragged preset into its place at once (and the order is saved); a drop ends the drag
// and changes nothing more. Text from elsewhere is accepted and changes nothing.
class PresetRow : public QWidget
{
    Q_OBJECT

public:
    PresetRow(PresetListSection &section, const PTZPreset &preset, QWidget *parent);

    const PTZPreset &preset() const { return m_preset; }
    void setPreset(const PTZPreset &preset);
    // Drawn at 0.4 opacity while it is the row being dragged.
    void setDimmed(bool dimmed);
    bool isDimmed() const { return m_dimmed; }
    PresetRowLabel *label() const { return m_label; }
    // The menu button; null for a built-in preset.
    SymbolButton *menuButton() const { return m_menuButton; }
    bool isHovering() const { return m_hovering; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void rebuildTrailing();

    PresetListSection &m_section;
    PTZPreset m_preset;
    PresetRowLabel *m_label;
    QWidget *m_lock = nullptr;
    SymbolButton *m_menuButton = nullptr;
    bool m_dimmed = false;
    bool m_hovering = false;
};

// The preset editor: a name field checked against the camera's naming rules as the user types,
// "Cancel" and "Save". Saving waits for the camera; a failure stays under the field with the
// typed name, success closes the editor. One save at a time.
class PresetEditorView : public QDialog
{
    Q_OBJECT

public:
    PresetEditorView(PTZPanelModel &panel, std::optional<PTZPreset> replacing, QWidget *parent);

    // Leading and trailing spaces and tabs removed.
    static QString trimmed(const QString &name);

    void save();
    bool isSaving() const { return m_saving; }
    QLineEdit *nameField() const { return m_name; }
    QLabel *titleLabel() const { return m_title; }
    QLabel *messageLabel() const { return m_message; }
    QPushButton *saveButton() const { return m_save; }
    QPushButton *cancelButton() const { return m_cancel; }
    const std::optional<PTZPreset> &replacing() const { return m_replacing; }

private:
    void refresh();
    static QCoro::Task<> runSave(QPointer<PresetEditorView> self, QPointer<PTZPanelModel> panel, QString name,
                                 std::optional<PTZPreset> replacing);

    QPointer<PTZPanelModel> m_panel;
    std::optional<PTZPreset> m_replacing;
    std::optional<QString> m_failure;
    bool m_saving = false;
    QLabel *m_title;
    QLineEdit *m_name;
    QLabel *m_message;
    QProgressBar *m_progress;
    QPushButton *m_cancel;
    QPushButton *m_save;
};

// The "Presets" section of the camera-control window: a header with the add button, "No presets
// yet." or the list in the user's order (at most 180 px tall, then it scrolls), the editor and
// the delete confirmation. Rows are keyed by preset id and updated and reordered in place, never
// rebuilt: a row being dragged is the drag's source and must live until the drag ends.
class PresetListSection : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kMaximumListHeight = 180;

    explicit PresetListSection(PTZPanelModel &panel, QWidget *parent = nullptr);

    PTZPanelModel *panel() const { return m_panel; }

    // The rows top to bottom.
    QList<PresetRow *> rows() const;
    PresetRow *row(const QString &id) const { return m_rows.value(id).data(); }
    SymbolButton *addButton() const { return m_add; }
    QLabel *emptyLabel() const { return m_empty; }
    QScrollArea *list() const { return m_list; }

    // Opens the editor for a new preset (none) or over `replacing`; one editor at a time.
    void edit(std::optional<PTZPreset> replacing);
    PresetEditorView *editor() const { return m_editor; }
    // Asks whether to delete the preset.
    void askDelete(const PTZPreset &preset);
    QMessageBox *deleteDialog() const { return m_deleteDialog; }
    const std::optional<PTZPreset> &deleting() const { return m_deleting; }

    // The id of the row being dragged.
    const std::optional<QString> &dragging() const { return m_dragging; }
    void setDragging(std::optional<QString> id);
    // A drag of ours entered the row of `target`.
    void dragEntered(const QString &target);
    // Starts the drag of a row and runs it to its end.
    void startDrag(PresetRowLabel *source, const QString &id);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void rebuild();
    void clearStaleDrag();

    QPointer<PTZPanelModel> m_panel;
    SymbolButton *m_add;
    QLabel *m_empty;
    QScrollArea *m_list;
    QWidget *m_rowsHost;
    QVBoxLayout *m_rowsLayout;
    QHash<QString, QPointer<PresetRow>> m_rows;
    std::optional<QString> m_dragging;
    QPointer<PresetEditorView> m_editor;
    QPointer<QMessageBox> m_deleteDialog;
    std::optional<PTZPreset> m_deleting;
};

} // namespace daze

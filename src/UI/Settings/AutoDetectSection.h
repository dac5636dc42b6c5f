#pragma once

#include "App/CameraDetection.h"

#include <QPointer>
#include <QWidget>

#include <QCoroTask>

#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace daze {

class CameraEditView;

// The camera form's "Auto Detect" button with the detection's status under it, and the form's
// side of auto-detection: it keeps the detection state and the ONVIF finding, and reads and
// writes the form's fields for the detection (CameraDetection). A child of the form, so the
// detection's tasks, which outlive a closed form, stop writing when it goes.
//
// Texts that come from devices (model, firmware, stream lines, failure sentences) are plain
// text and wrap, also inside a long word.
class AutoDetectSection : public QWidget, public DetectionForm
{
    Q_OBJECT

public:
    AutoDetectSection(CameraEditView &form, ManagementServices services);

    QPushButton *button() const { return m_button; }
    // Enabled while the trimmed host is not empty and no detection runs.
    bool canAutoDetect() const;
    // The button's action: spreads a pasted address over the fields, then starts a detection
    // with the form's password for the device (none when no user name is typed).
    void autoDetect();

    const std::optional<QString> &onvifFinding() const { return m_onvifFinding; }
    // The status lines shown, top to bottom, and whether each is in the warning (orange) or
    // failure (red) colour rather than the secondary one.
    enum class Tone { secondary, warning, failure };
    struct Line
    {
        QString text;
        Tone tone = Tone::secondary;
        friend bool operator==(const Line &, const Line &) = default;
    };
    QList<Line> statusLines() const { return m_lines; }
    bool showsProgress() const;

    // DetectionForm
    QString host() const override;
    QString name() const override;
    void setName(const QString &name) override;
    QString port() const override;
    void setPort(const QString &port) override;
    QString username() const override;
    bool useTLS() const override;
    QString mainPath() const override;
    void setMainPath(const QString &path) override;
    QString subPath() const override;
    void setSubPath(const QString &path) override;
    void setSecondLens(const std::optional<LensStreams> &lens) override;
    void setBrand(const QString &brandName, int variantIndex, const QString &channel) override;
    QString onvifPort() const override;
    void setOnvifPort(const QString &port) override;
    DetectionState detection() const override { return m_detection; }
    void setDetection(const DetectionState &state) override;
    void setOnvifFinding(const std::optional<QString> &finding) override;

private:
    // Reads the password for the device, then starts the detection (when the section is still
    // there).
    static QCoro::Task<> start(QPointer<AutoDetectSection> self,
                               QCoro::Task<std::optional<QString>> password);
    void refresh();
    void addLine(const QString &text, Tone tone);

    CameraEditView &m_form;
    ManagementServices m_services;
    DetectionState m_detection;
    std::optional<QString> m_onvifFinding;
    QList<Line> m_lines;

    QPushButton *m_button = nullptr;
    QWidget *m_progress = nullptr; // the spinner row
    QWidget *m_status = nullptr; // the lines, rebuilt at each change
    QVBoxLayout *m_statusLayout = nullptr;
};

} // namespace daze

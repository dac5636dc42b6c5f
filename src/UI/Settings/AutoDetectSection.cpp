/*
 * Builds the camera form's Auto Detect button, a spinner row and a column of status lines, and
 * does the form's side of a detection. autoDetect first spreads a pasted URL over the fields and
 * marks the state as detecting. The static start coroutine then awaits the password task and hands
 * the section to CameraDetection::start. The detection reports back through setDetection and
 * setOnvifFinding, and both call refresh. refresh enables the button, shows the spinner while a
 * detection runs, and rebuilds the caption labels only when the lines it computes differ from the
 * ones already shown. The field getters and setters read and write the CameraEditView's own
 * widgets directly.
 */
#include "UI/Settings/AutoDetectSection.h"

#include "Base/Error.h"
#include "UI/Settings/CameraEditView.h"
#include "UI/Settings/SettingsStyle.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace daze {

namespace {

// The orange of the status lines that warn: a recorder where a camera was expected, RTSP off.
QColor warningColour()
{
    return QColor(0xe0, 0x7a, 0x00);
}

// A word wraps only at a break: a device's name or firmware made of one long run of letters
// would hold the sheet wider than the screen. Zero-width spaces every few letters let such a
// run wrap anywhere; shorter words are left alone.
QString wrappable(const QString &text)
{
    // After every 24 non-blank characters in a row a zero-width space is appended, and a blank
    // restarts the count. For a 50-letter word the breaks go after letters 24 and 48, and the last
    // 2 letters follow the second break.
    constexpr int kRun = 24;
    QString result;
    result.reserve(text.size());
    int run = 0;
    for (const QChar c : text) {
        result.append(c);
        // A word of exactly 24 letters still gets a break after its last letter, just before the
        // blank that follows it.
        run = c.isSpace() ? 0 : run + 1;
        if (run == kRun) {
            result.append(QChar(0x200B));
            run = 0;
        }
    }
    return result;
}

// The small spinner beside "Looking for the camera…": an arc turning while it is shown.
class Spinner : public QWidget
{
public:
    // A square one text line high. Each 80 ms tick turns the arc by 30 degrees, so a full turn
    // takes 12 ticks, or 960 ms.
    explicit Spinner(QWidget *parent)
        : QWidget(parent)
    {
        const int side = fontMetrics().height();
        setFixedSize(side, side);
        m_timer.setInterval(80);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
            m_angle = (m_angle + 30) % 360;
            update();
        });
    }

protected:
    // The timer runs only while the widget is shown, so a hidden spinner asks for no repaints.
    void showEvent(QShowEvent *) override { m_timer.start(); }
    void hideEvent(QHideEvent *) override { m_timer.stop(); }
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(SettingsStyle::secondary(this), 2);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        // The 2-pixel inset keeps the 2-pixel round-capped pen from being clipped at the widget's
        // edges.
        const QRectF ring = QRectF(rect()).adjusted(2, 2, -2, -2);
        // Qt measures arc angles in sixteenths of a degree, counter-clockwise. Negating the
        // growing angle moves the start clockwise, and the 90 degrees the 270-degree arc leaves
        // out are the gap.
        painter.drawArc(ring, -m_angle * 16, 270 * 16);
    }

private:
    QTimer m_timer;
    int m_angle = 0;
};

} // namespace

// Parented to the form, so the section is destroyed with it; start's QPointer then reads null and
// the pending detection stops there.
AutoDetectSection::AutoDetectSection(CameraEditView &form, ManagementServices services)
    : QWidget(&form)
    , m_form(form)
    , m_services(std::move(services))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);

    m_button = new QPushButton(QStringLiteral("Auto Detect"), this);
    // Without auto-default, Return typed while this button has focus does not press it.
    m_button->setAutoDefault(false);
    connect(m_button, &QPushButton::clicked, this, &AutoDetectSection::autoDetect);
    column->addWidget(m_button, 0, Qt::AlignLeft);

    m_progress = new QWidget(this);
    auto *progressRow = new QHBoxLayout(m_progress);
    progressRow->setContentsMargins(0, 0, 0, 0);
    progressRow->setSpacing(6);
    progressRow->addWidget(new Spinner(m_progress), 0, Qt::AlignVCenter);
    progressRow->addWidget(
        SettingsStyle::captionLabel(CameraDetection::kLooking, SettingsStyle::secondary(this), m_progress), 1,
        Qt::AlignVCenter);
    // The spinner row stays hidden until refresh sees a detection running.
    m_progress->hide();
    column->addWidget(m_progress);

    m_status = new QWidget(this);
    m_statusLayout = new QVBoxLayout(m_status);
    m_statusLayout->setContentsMargins(0, 0, 0, 0);
    m_statusLayout->setSpacing(2);
    column->addWidget(m_status);

    // Each host edit re-checks whether the button can be pressed and whether the address hint
    // shows; the call below sets the first state.
    connect(m_form.hostField(), &QLineEdit::textChanged, this, &AutoDetectSection::refresh);
    refresh();
}

bool AutoDetectSection::canAutoDetect() const
{
    return CameraDetection::canAutoDetect(m_form.hostField()->text());
}

bool AutoDetectSection::showsProgress() const
{
    return !m_progress->isHidden();
}

void AutoDetectSection::autoDetect()
{
    // A press with no usable host, or while a detection runs, does nothing, so two detections
    // never run at once.
    if (!canAutoDetect() || m_detection.kind == DetectionState::Kind::detecting)
        return;
    m_form.applyPastedURL();
    // The button goes off at once, while the stored password is read.
    setDetection(DetectionState::detecting());
    // The returned task is not kept; start goes on by itself and checks its QPointer after each
    // wait.
    start(this, m_form.effectivePassword());
}

QCoro::Task<> AutoDetectSection::start(QPointer<AutoDetectSection> self,
                                       QCoro::Task<std::optional<QString>> password)
{
    // known stays empty when there is no typed password and nothing stored. unreadable holds the
    // store's failure text.
    std::optional<QString> known;
    QString unreadable;
    // Both the app's Error and any standard exception end as a failure line rather than escaping
    // the coroutine.
    try {
        known = co_await std::move(password);
    } catch (const Error &error) {
        unreadable = error.userText();
    } catch (const std::exception &error) {
        unreadable = QString::fromUtf8(error.what());
    }
    // The form may have closed while the password was read, so a section that is gone must not be
    // touched.
    if (!self)
        co_return;
    if (!unreadable.isEmpty()) {
        // A store that cannot be read is no camera without a password: nothing is asked.
        self->setDetection(DetectionState::failed(unreadable));
        co_return;
    }
    // The section's management services are copied into the detection's own set.
    CameraDetection::Services services;
    services.management = self->m_services;
    // The same section goes in twice: as the QPointer that bounds the detection and as the
    // DetectionForm whose fields it uses.
    CameraDetection::start(self, self, std::move(known), std::move(services));
}

// --- The form's fields ---------------------------------------------------------------------------

QString AutoDetectSection::host() const
{
    // Each of these accessors reads or writes the CameraEditView's widget itself. A value the
    // detection writes shows at once and fires that field's textChanged reactions, such as the
    // confirm button's check.
    return m_form.hostField()->text();
}

QString AutoDetectSection::name() const
{
    return m_form.nameField()->text();
}

void AutoDetectSection::setName(const QString &name)
{
    m_form.nameField()->setText(name);
}

QString AutoDetectSection::port() const
{
    return m_form.portField()->text();
}

void AutoDetectSection::setPort(const QString &port)
{
    m_form.portField()->setText(port);
}

QString AutoDetectSection::username() const
{
    return m_form.usernameField()->text();
}

bool AutoDetectSection::useTLS() const
{
    return m_form.tlsSwitch()->isChecked();
}

QString AutoDetectSection::mainPath() const
{
    return m_form.mainPathField()->text();
}

void AutoDetectSection::setMainPath(const QString &path)
{
    m_form.mainPathField()->setText(path);
}

QString AutoDetectSection::subPath() const
{
    return m_form.subPathField()->text();
}

void AutoDetectSection::setSubPath(const QString &path)
{
    m_form.subPathField()->setText(path);
}

void AutoDetectSection::setSecondLens(const std::optional<LensStreams> &lens)
{
    // Switching the lens on first fills its fields from the first lens; the found paths follow.
    m_form.secondLensSwitch()->setChecked(lens.has_value());
    // With no second lens found, only the switch is turned off. The form's toggle reaction clears
    // the lens fields when the switch was on.
    if (!lens)
        return;
    m_form.lensMainPathField()->setText(lens->mainPath);
    m_form.lensSubPathField()->setText(lens->subPath);
}

void AutoDetectSection::setBrand(const QString &brandName, int variantIndex, const QString &channel)
{
    // CameraEditView::setBrand blocks the pickers' signals, so the paths the detection found are
    // not rewritten by the preset.
    m_form.setBrand(brandName, variantIndex, channel);
}

QString AutoDetectSection::onvifPort() const
{
    return m_form.onvifPortField()->text();
}

void AutoDetectSection::setOnvifPort(const QString &port)
{
    m_form.onvifPortField()->setText(port);
}

void AutoDetectSection::setDetection(const DetectionState &state)
{
    // Each change of state or finding redraws the status at once.
    m_detection = state;
    refresh();
}

void AutoDetectSection::setOnvifFinding(const std::optional<QString> &finding)
{
    m_onvifFinding = finding;
    refresh();
}

// --- Status --------------------------------------------------------------------------------------

void AutoDetectSection::refresh()
{
    using Kind = DetectionState::Kind;
    const bool detecting = m_detection.kind == Kind::detecting;
    // The button needs a usable host and no detection running.
    m_button->setEnabled(canAutoDetect() && !detecting);

    QList<Line> lines;
    switch (m_detection.kind) {
    case Kind::idle:
        // Before any detection, the only line is the hint to enter an address, and only while the
        // host cannot be detected.
        if (!canAutoDetect())
            lines.append({ CameraDetection::kEnterAddress, Tone::secondary });
        break;
    case Kind::detecting:
        break;
    case Kind::found: {
        const DetectedCamera &camera = m_detection.camera;
        // A device that reports recorder channels is the wrong kind for this form, so every one of
        // its lines is in the warning colour.
        const Tone tone = camera.nvrChannelCount ? Tone::warning : Tone::secondary;
        for (const QString &text : CameraDetection::foundLines(camera))
            lines.append({ text, tone });
        // The RTSP-off warning is added for a camera only, not for a recorder.
        if (!camera.nvrChannelCount && camera.rtspDisabled)
            lines.append({ CameraDetection::kRTSPSwitchedOff, Tone::warning });
        break;
    }
    case Kind::rtspStream:
        lines.append({ QStringLiteral("RTSP stream found"), Tone::secondary });
        for (const QString &text : m_detection.lines)
            lines.append({ text, Tone::secondary });
        break;
    case Kind::failed:
        lines.append({ m_detection.message, Tone::failure });
        break;
    }
    // The ONVIF finding follows any result, and is left out while a detection runs.
    if (!detecting && m_onvifFinding)
        lines.append({ *m_onvifFinding, Tone::secondary });

    // The spinner is set before the early return, so it follows the state even when the lines do
    // not change, such as idle with no lines going to detecting with no lines.
    m_progress->setVisible(detecting);
    // Equal lines skip the rebuild, so a host edit that changes nothing does not recreate the
    // labels.
    if (lines == m_lines)
        return;
    m_lines = lines;
    // takeAt removes each item from the layout; the item's widget and then the item itself are
    // deleted, so no label is left behind.
    while (QLayoutItem *item = m_statusLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const Line &line : std::as_const(m_lines)) {
        const QColor colour = line.tone == Tone::warning ? warningColour()
            : line.tone == Tone::failure                 ? SettingsStyle::error()
                                                         : SettingsStyle::secondary(this);
        // Device texts go through wrappable, so one long unbroken model or firmware string still
        // wraps within the sheet.
        m_statusLayout->addWidget(SettingsStyle::captionLabel(wrappable(line.text), colour, m_status));
    }
    // With no lines the status box is hidden, so it takes no space under the button.
    m_status->setVisible(!m_lines.isEmpty());
}

} // namespace daze

/*
 * Builds the timeline's control row above its canvas and keeps that row in step with the input.
 * The input's contentChanged runs refreshContent, which shows or hides the event controls and
 * re-checks the kinds menu before falling through to refreshPlayhead. playheadChanged and the
 * canvas's dragFinished run refreshPlayhead, which sets the time label and the previous/next
 * buttons. The canvas's windowChanged sets the zoom label. Menu and button actions write back
 * through the input, which is held by QPointer, so the handlers that touch it check it first and
 * do nothing once it is gone.
 */
#include "UI/Playback/PlaybackTimelineView.h"

#include "UI/Playback/PlaybackModelTimelineInput.h"
#include "UI/Playback/PlaybackTimelineCanvas.h"
#include "UI/Playback/PlaybackTimelineInput.h"
#include "UI/Widgets/Icons.h"
#include "UI/Widgets/PlaybackEventKindStyle.h"

#include <QAction>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace daze {

namespace {

constexpr int kRowGap = 4;
constexpr int kEventControlsGap = 6;

QToolButton *borderlessButton(const QString &symbol, const QString &toolTip, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setIcon(Icons::icon(symbol));
    button->setIconSize(QSize(16, 16));
    button->setToolTip(toolTip);
    // Tab focus only: a click on one of these buttons does not take keyboard focus.
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

QLabel *captionLabel(QWidget *parent)
{
    auto *label = new QLabel(parent);
    // Digits of one width, so the text does not shift as the time runs.
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // 85% of the parent's point size, never under 7 points: a 13-point parent gives 11.05, an
    // 8-point one gives 6.8 and so 7; a pixel-sized parent font reports -1 and also gets 7.
    font.setPointSizeF(std::max(7.0, parent->font().pointSizeF() * 0.85));
    label->setFont(font);
    QPalette palette = label->palette();
    // The secondary tone is the normal window text at 55% opacity.
    QColor secondary = palette.color(QPalette::WindowText);
    secondary.setAlphaF(0.55);
    palette.setColor(QPalette::WindowText, secondary);
    label->setPalette(palette);
    return label;
}

} // namespace

PlaybackTimelineView::PlaybackTimelineView(PlaybackTimelineInput &input, Clock &clock, QWidget *parent)
    : QWidget(parent)
    , m_input(&input)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(kRowGap);

    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    m_time = captionLabel(this);
    row->addWidget(m_time);
    row->addStretch(1);

    m_eventControls = new QWidget(this);
    auto *events = new QHBoxLayout(m_eventControls);
    events->setContentsMargins(0, 0, 0, 0);
    events->setSpacing(kEventControlsGap);
    m_previous = borderlessButton(QStringLiteral("chevron.backward.to.line"),
                                  QStringLiteral("Previous event"), m_eventControls);
    m_next = borderlessButton(QStringLiteral("chevron.forward.to.line"), QStringLiteral("Next event"),
                              m_eventControls);
    m_kinds = borderlessButton(QStringLiteral("line.3.horizontal.decrease.circle"),
                               QStringLiteral("Which detections to show"), m_eventControls);
    m_kinds->setPopupMode(QToolButton::InstantPopup);
    // A plain icon, as the other buttons: no arrow beside it.
    m_kinds->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0px; }"));
    m_kindsMenu = new QMenu(m_kinds);
    // One checkable action per kind, in the order of kAllPlaybackEventKinds; refreshContent
    // matches actions to kinds by that index.
    for (const PlaybackEvent::Kind kind : kAllPlaybackEventKinds) {
        QAction *action = m_kindsMenu->addAction(PlaybackEventKindStyle::label(kind));
        action->setCheckable(true);
        // Reads the input's current set and adds or removes only this kind before writing the
        // whole set back, so the other kinds keep their state.
        connect(action, &QAction::triggered, this, [this, kind](bool on) {
            if (!m_input)
                return;
            PlaybackTimelineInput::Kinds kinds = m_input->shownEventKinds();
            if (on)
                kinds.insert(kind);
            else
                kinds.remove(kind);
            m_input->setShownEventKinds(kinds);
        });
    }
    m_kinds->setMenu(m_kindsMenu);
    events->addWidget(m_previous);
    events->addWidget(m_next);
    events->addWidget(m_kinds);
    row->addWidget(m_eventControls);

    m_zoom = captionLabel(this);
    row->addWidget(m_zoom);
    m_zoomOut = borderlessButton(QStringLiteral("minus.magnifyingglass"),
                                 QStringLiteral("Zoom out (scroll down)"), this);
    m_zoomIn = borderlessButton(QStringLiteral("plus.magnifyingglass"), QStringLiteral("Zoom in (scroll up)"),
                                this);
    row->addWidget(m_zoomOut);
    row->addWidget(m_zoomIn);
    column->addLayout(row);

    // The canvas shares this view's input and clock; the view itself keeps no window of its own
    // and reads it from the canvas.
    m_canvas = new PlaybackTimelineCanvas(input, clock, this);
    column->addWidget(m_canvas);

    connect(m_previous, &QToolButton::clicked, this, [this] {
        if (m_input)
            m_input->jumpToEvent(false);
    });
    connect(m_next, &QToolButton::clicked, this, [this] {
        if (m_input)
            m_input->jumpToEvent(true);
    });
    // 1.6 × 0.625 = 1, so one zoom out followed by one zoom in gives back the same span, before
    // any limit the window applies.
    connect(m_zoomOut, &QToolButton::clicked, this, [this] { m_canvas->zoomCentered(kZoomOutFactor); });
    connect(m_zoomIn, &QToolButton::clicked, this, [this] { m_canvas->zoomCentered(kZoomInFactor); });
    connect(m_canvas, &PlaybackTimelineCanvas::windowChanged, this, &PlaybackTimelineView::refreshWindow);
    connect(m_canvas, &PlaybackTimelineCanvas::dragFinished, this, &PlaybackTimelineView::refreshPlayhead);
    connect(&input, &PlaybackTimelineInput::contentChanged, this, &PlaybackTimelineView::refreshContent);
    connect(&input, &PlaybackTimelineInput::playheadChanged, this, &PlaybackTimelineView::refreshPlayhead);
    // Fills the labels and buttons once before any signal arrives; refreshContent also runs
    // refreshPlayhead, then refreshWindow sets the zoom text.
    refreshContent();
    refreshWindow();
}

// The adapter over the model is made without a parent and passed to the other constructor, which
// stores it in m_input.
PlaybackTimelineView::PlaybackTimelineView(PlaybackModel &model, Clock &clock, QWidget *parent)
    : PlaybackTimelineView(*new PlaybackModelTimelineInput(model), clock, parent)
{
    // Made before this view existed to be its parent; it goes with the view.
    m_input->setParent(this);
}

PlaybackTimelineView::~PlaybackTimelineView() = default;

void PlaybackTimelineView::refreshContent()
{
    if (!m_input)
        return;
    // The test counts hidden kinds too, so unchecking every kind keeps the controls, and with them
    // the kinds menu, on screen to turn kinds back on.
    m_eventControls->setVisible(m_input->selectedCamerasHaveEvents());
    const PlaybackTimelineInput::Kinds shown = m_input->shownEventKinds();
    const QList<QAction *> actions = m_kindsMenu->actions();
    // Bounded by both lengths, so the loop never indexes past the actions or the kinds list.
    for (qsizetype i = 0; i < actions.size() && i < qsizetype(kAllPlaybackEventKinds.size()); ++i)
        actions[i]->setChecked(shown.contains(kAllPlaybackEventKinds[i]));
    // A change of content can change which events lie around the playhead, so the buttons are
    // worked out again here too.
    refreshPlayhead();
}

void PlaybackTimelineView::refreshPlayhead()
{
    if (!m_input)
        return;
    const double now = m_input->currentSeconds();
    m_time->setText(m_canvas->timeLabel(now, true));
    // Which events lie before and after is asked of the model, which looks through the whole
    // day: not on every pointer move of a drag, whose buttons cannot be pressed meanwhile, but
    // once the drag ends.
    if (m_eventControls->isVisibleTo(this) && !m_canvas->isDragging()) {
        m_previous->setEnabled(m_input->hasEvent(now, false));
        m_next->setEnabled(m_input->hasEvent(now, true));
    }
}

void PlaybackTimelineView::refreshWindow()
{
    m_zoom->setText(m_canvas->window().zoomLabel());
}

} // namespace daze

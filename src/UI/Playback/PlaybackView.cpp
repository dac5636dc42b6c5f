/*
 * Builds the playback screen: an error view or the content (tile area, divider, transport bar,
 * optional event list, timeline), and a separate parentless toolbar row with the recorder and date
 * pickers. Model signals drive three refreshes: refreshScreen decides which parts are visible from
 * the load error, the focused tile and whether events exist, then runs refreshTransport,
 * refreshCameraToggles and layoutTiles; layoutTiles creates, places and drops tiles;
 * refreshTransport sets the play button, speed and events toggle. The model is owned as a Qt
 * child, and the destructor deletes the widgets that read it first. Starting the model and taking
 * open requests wait for the first show.
 */
#include "UI/Playback/PlaybackView.h"

#include "App/DetectionMonitor.h"
#include "App/PlaybackModel.h"
#include "UI/LiveGrid/TileStyle.h"
#include "UI/Playback/PlaybackEventList.h"
#include "UI/Playback/PlaybackTile.h"
#include "UI/Playback/PlaybackTileLayout.h"
#include "UI/Playback/PlaybackTimelineView.h"
#include "UI/Playback/RecordingDatePicker.h"
#include "UI/Widgets/FlowLayout.h"
#include "UI/Widgets/Icons.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

namespace daze {

namespace {

constexpr int kBarVerticalInset = 8;
constexpr int kDividerHeight = 16;

QColor secondaryText(const QWidget *widget)
{
    return widget->palette().color(QPalette::PlaceholderText);
}

// A camera's name as a button text: an ampersand is a letter, not a shortcut mark.
QString buttonText(QString text)
{
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

} // namespace

// The tiles' area: places the tiles by hand on every resize.
class PlaybackView::TileArea : public QWidget
{
public:
    TileArea(PlaybackView *view, QWidget *parent)
        : QWidget(parent)
        , m_view(view)
    {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        setMinimumSize(0, 0);
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QWidget::resizeEvent(event);
        m_view->layoutTiles();
    }

private:
    PlaybackView *m_view;
};

PlaybackView::PlaybackView(std::unique_ptr<PlaybackModel> model, DetectionMonitor *detections,
                           std::shared_ptr<KeyValueStore> defaults, Clock &clock, QWidget *parent)
    : QWidget(parent)
    , m_model(model.release())
    , m_detections(detections)
    , m_defaults(std::move(defaults))
    , m_clock(clock)
{
    m_model->setParent(this);
    if (m_defaults) {
        // With a stored value, anything other than "false" after trimming shows the list; with
        // none, the member's own default stays.
        if (const std::optional<QByteArray> stored
            = m_defaults->data(QString::fromLatin1(kShowsEventListKey)))
            m_showsEventList = stored->trimmed() != "false";
    }

    // The error view.
    m_errorView = new QWidget(this);
    {
        auto *layout = new QVBoxLayout(m_errorView);
        layout->addStretch();
        auto *column = new QVBoxLayout;
        column->setSpacing(10);
        m_errorLabel = new QLabel(m_errorView);
        m_errorLabel->setTextFormat(Qt::PlainText);
        m_errorLabel->setWordWrap(true);
        m_errorLabel->setAlignment(Qt::AlignCenter);
        QPalette palette = m_errorLabel->palette();
        palette.setColor(QPalette::WindowText, secondaryText(this));
        m_errorLabel->setPalette(palette);
        m_retry = new QPushButton(QStringLiteral("Try Again"), m_errorView);
        connect(m_retry, &QPushButton::clicked, this, [this] { m_model->retry(); });
        column->addWidget(m_errorLabel);
        column->addWidget(m_retry, 0, Qt::AlignHCenter);
        layout->addLayout(column);
        layout->addStretch();
    }

    // The playback content.
    m_content = new QWidget(this);
    auto *content = new QVBoxLayout(m_content);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(0);

    m_tileArea = new TileArea(this, m_content);
    // The hint is a child of the tile area and is resized to cover it in layoutTiles, shown only
    // when there are no tiles to place.
    m_hint = new QLabel(QStringLiteral("Pick up to %1 cameras below").arg(PlaybackModel::kMaxSelectedCameras),
                        m_tileArea);
    m_hint->setTextFormat(Qt::PlainText);
    m_hint->setAlignment(Qt::AlignCenter);
    {
        QPalette palette = m_hint->palette();
        palette.setColor(QPalette::WindowText, secondaryText(this));
        m_hint->setPalette(palette);
    }
    content->addWidget(m_tileArea, 1);

    m_divider = new QFrame(m_content);
    m_divider->setFrameShape(QFrame::HLine);
    m_divider->setFrameShadow(QFrame::Sunken);
    content->addWidget(m_divider);

    m_bar = new QWidget(m_content);
    auto *bar = new QHBoxLayout(m_bar);
    // The same style margin is reused around the timeline below.
    const int margin = style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
    bar->setContentsMargins(margin, kBarVerticalInset, margin, kBarVerticalInset);
    m_play = new QToolButton(m_bar);
    m_play->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    connect(m_play, &QToolButton::clicked, this, [this] { m_model->playPause(); });
    bar->addWidget(m_play);
    m_speed = new QComboBox(m_bar);
    m_speed->setAccessibleName(QStringLiteral("Speed"));
    m_speed->setToolTip(QStringLiteral("Speed"));
    m_speed->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    for (double rate : PlaybackModel::playbackRates)
        m_speed->addItem(QStringLiteral("%1x").arg(int(rate)), rate);
    // activated fires only on a user's choice, not on setCurrentIndex, so the index set by
    // refreshTransport is never sent back to the model.
    connect(m_speed, &QComboBox::activated, this,
            [this](int index) { m_model->setPlaybackRate(m_speed->itemData(index).toDouble()); });
    bar->addWidget(m_speed);
    m_eventsToggle = new QToolButton(m_bar);
    m_eventsToggle->setText(QStringLiteral("Events"));
    m_eventsToggle->setIcon(Icons::icon(u"list.bullet.rectangle"));
    m_eventsToggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_eventsToggle->setCheckable(true);
    m_eventsToggle->setToolTip(
        TileStyle::plainToolTip(QStringLiteral("Show the day's detections above the timeline")));
    // toggled also fires on setChecked from code, which is why refreshTransport blocks its signals
    // when it sets the state.
    connect(m_eventsToggle, &QToolButton::toggled, this, &PlaybackView::setShowsEventList);
    bar->addWidget(m_eventsToggle);
    auto *separator = new QFrame(m_bar);
    separator->setFrameShape(QFrame::VLine);
    separator->setFrameShadow(QFrame::Sunken);
    separator->setFixedHeight(kDividerHeight);
    bar->addWidget(separator);
    // A recorder's cameras can be many: their toggles wrap onto further lines rather than
    // widen the window.
    auto *toggles = new QWidget(m_bar);
    toggles->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    m_toggleRow = new FlowLayout(toggles);
    m_toggleRow->setContentsMargins(0, 0, 0, 0);
    bar->addWidget(toggles, 1);
    content->addWidget(m_bar);

    m_eventList = new PlaybackEventList(*m_model, m_content);
    content->addWidget(m_eventList);

    m_timelineHolder = new QWidget(m_content);
    auto *holder = new QVBoxLayout(m_timelineHolder);
    holder->setContentsMargins(margin, margin, margin, margin);
    // Built over the model, so it owns its own input adapter over it.
    m_timeline = new PlaybackTimelineView(*m_model, m_clock, m_timelineHolder);
    holder->addWidget(m_timeline);
    content->addWidget(m_timelineHolder);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_errorView);
    layout->addWidget(m_content);

    // The toolbar's row.
    m_toolbarItem = new QWidget;
    {
        auto *row = new QHBoxLayout(m_toolbarItem);
        row->setContentsMargins(0, 0, 0, 0);
        m_recorderPicker = new QComboBox(m_toolbarItem);
        m_recorderPicker->setAccessibleName(QStringLiteral("NVR"));
        m_recorderPicker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        // Items are added in the model's group order, so a combo index is a group index both for
        // selectGroup and for selectedGroupIndex.
        for (const PlaybackModel::Group &group : m_model->groups())
            m_recorderPicker->addItem(group.title);
        connect(m_recorderPicker, &QComboBox::activated, this,
                [this](int index) { m_model->selectGroup(index); });
        m_datePicker = new RecordingDatePicker(*m_model, m_clock, m_toolbarItem);
        row->addWidget(m_recorderPicker);
        row->addWidget(m_datePicker);
    }

    connect(m_model, &PlaybackModel::loadErrorChanged, this, &PlaybackView::refreshScreen);
    connect(m_model, &PlaybackModel::selectedCameraIDsChanged, this, &PlaybackView::refreshScreen);
    // Sources and per-camera errors only affect the tiles, so these two relayout without
    // refreshing the rest of the screen.
    connect(m_model, &PlaybackModel::playbackSourcesChanged, this, &PlaybackView::layoutTiles);
    connect(m_model, &PlaybackModel::cameraErrorsChanged, this, &PlaybackView::layoutTiles);
    connect(m_model, &PlaybackModel::eventsChanged, this, &PlaybackView::refreshScreen);
    connect(m_model, &PlaybackModel::isPlayingChanged, this, &PlaybackView::refreshTransport);
    connect(m_model, &PlaybackModel::playbackRateMultiplierChanged, this, &PlaybackView::refreshTransport);
    connect(m_model, &PlaybackModel::selectedGroupIndexChanged, this, [this] {
        // A new recorder brings a new camera list, so the toggles are rebuilt before the screen is
        // refreshed against it.
        rebuildCameraToggles();
        refreshRecorderPicker();
        refreshScreen();
    });

    rebuildCameraToggles();
    refreshRecorderPicker();
    refreshScreen();
}

PlaybackView::~PlaybackView()
{
    // The widgets reading the model go before it does.
    delete m_content;
    delete m_toolbarItem;
}

void PlaybackView::teardown()
{
    m_model->teardownCurrent();
}

// --- Start and open requests --------------------------------------------------------------------

void PlaybackView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Only the first show starts the model; later shows after a hide do nothing more.
    if (m_started)
        return;
    m_started = true;
    m_model->start();
    takeOpenRequest();
    // Connected only now: the values the screen found at its start trigger nothing.
    if (m_detections) {
        connect(m_detections, &DetectionMonitor::openRequestChanged, this, &PlaybackView::takeOpenRequest);
        // Each new detection revision reloads today's data in the model.
        connect(m_detections, &DetectionMonitor::revisionChanged, this, [this] { m_model->refreshToday(); });
    }
}

void PlaybackView::takeOpenRequest()
{
    if (!m_detections)
        return;
    const std::optional<DetectionMonitor::OpenRequest> request = m_detections->openRequest();
    if (!request)
        return;
    // Cleared first, so each click opens once: the reset comes back here and finds nothing.
    m_detections->setOpenRequest(std::nullopt);
    // The model opens the requested camera at the request's start.
    m_model->open(request->cameraID, request->start);
}

// --- Focus and preference -------------------------------------------------------------------------

std::optional<QUuid> PlaybackView::focused() const
{
    // A focus counts only while its camera is still selected; the stored ID is kept, so a camera
    // deselected and selected again is focused again.
    if (m_focusedCameraID && m_model->selectedCameraIDs().contains(*m_focusedCameraID))
        return m_focusedCameraID;
    return std::nullopt;
}

void PlaybackView::setFocusedCameraID(const std::optional<QUuid> &cameraID)
{
    // An unchanged value returns early, so no needless refresh.
    if (cameraID == m_focusedCameraID)
        return;
    m_focusedCameraID = cameraID;
    refreshScreen();
}

void PlaybackView::tileDoubleClicked(const QUuid &cameraID)
{
    // A double-click on the focused tile unfocuses; on any other tile it focuses that one, and the
    // new value is also signalled out.
    const std::optional<QUuid> next = focused() == cameraID ? std::nullopt : std::optional<QUuid>(cameraID);
    setFocusedCameraID(next);
    Q_EMIT focusedCameraIDChanged(next);
}

void PlaybackView::setShowsEventList(bool shows)
{
    if (shows == m_showsEventList)
        return;
    m_showsEventList = shows;
    // Stored as the text "true" or "false", the form the constructor reads back.
    if (m_defaults)
        m_defaults->set(shows ? QByteArray("true") : QByteArray("false"),
                        QString::fromLatin1(kShowsEventListKey));
    refreshScreen();
}

bool PlaybackView::selectedCamerasHaveEvents() const
{
    // Reads the model's events directly, every kind counting; a camera with no entry gives an
    // empty list.
    const auto &events = m_model->events();
    for (const QUuid &id : m_model->selectedCameraIDs()) {
        if (!events.value(id).isEmpty())
            return true;
    }
    return false;
}

// --- Screen ------------------------------------------------------------------------------------------

void PlaybackView::refreshScreen()
{
    // A load error replaces the whole content with the error view and its retry button.
    const bool failed = m_model->loadError().has_value();
    m_errorView->setVisible(failed);
    m_content->setVisible(!failed);
    if (failed)
        m_errorLabel->setText(m_model->loadError()->description());

    // In focus the divider, transport bar, event list and timeline are hidden and the toolbar row
    // is signalled hidden, leaving only the focused tile.
    const bool unfocused = !focused();
    const bool hasEvents = selectedCamerasHaveEvents();
    m_divider->setVisible(unfocused);
    m_bar->setVisible(unfocused);
    // The list needs all three: no focus, the preference on and events to show.
    m_eventList->setVisible(unfocused && m_showsEventList && hasEvents);
    m_timelineHolder->setVisible(unfocused);
    m_eventsToggle->setVisible(hasEvents);
    Q_EMIT toolbarItemShownChanged(unfocused);

    refreshTransport();
    refreshCameraToggles();
    layoutTiles();
}

QWidget *PlaybackView::tileArea() const
{
    return m_tileArea;
}

PlaybackTile *PlaybackView::tile(const QUuid &cameraID) const
{
    return m_tiles.value(cameraID);
}

QList<PlaybackTile *> PlaybackView::visibleTiles() const
{
    QList<PlaybackTile *> tiles;
    for (const QUuid &id : m_model->selectedCameraIDs()) {
        PlaybackTile *tile = m_tiles.value(id);
        if (tile && !tile->isHidden())
            tiles.append(tile);
    }
    return tiles;
}

void PlaybackView::layoutTiles()
{
    // In focus only that camera is laid out, filling the area with no margin; otherwise every
    // selected camera gets a cell.
    const std::optional<QUuid> focus = focused();
    const QList<QUuid> ids = focus ? QList<QUuid> { *focus } : m_model->selectedCameraIDs();
    m_hint->setVisible(ids.isEmpty());
    m_hint->setGeometry(m_tileArea->rect());

    const double margin = focus ? 0 : PlaybackTileLayout::kMargin;
    const QRectF area = QRectF(m_tileArea->rect()).adjusted(margin, margin, -margin, -margin);
    const QList<QRectF> cells
        = PlaybackTileLayout::cells(int(ids.size()), area.size().expandedTo(QSizeF(0, 0)));

    QHash<QUuid, QString> names;
    for (const CameraConfig &camera : m_model->nvrCameras())
        names.insert(camera.id, camera.name);

    QSet<QUuid> shown;
    for (qsizetype i = 0; i < ids.size(); ++i) {
        const QUuid &id = ids[i];
        // Cells are taken by position i, so a camera skipped below leaves its cell empty instead
        // of moving the others up.
        NVRPlaybackChannelSource *source = m_model->playbackSources().value(id);
        // Without a source, or with a camera gone from the recorder, the cell stays empty.
        if (!source || !names.contains(id))
            continue;
        PlaybackTile *tile = m_tiles.value(id);
        if (!tile) {
            tile = new PlaybackTile(id, m_tileArea);
            connect(tile, &PlaybackTile::doubleClicked, this, &PlaybackView::tileDoubleClicked);
            connect(tile, &PlaybackTile::retryRequested, this,
                    [this](const QUuid &cameraID) { m_model->retryCamera(cameraID); });
            m_tiles.insert(id, tile);
        }
        tile->setSource(source, names.value(id));
        const auto failure = m_model->cameraErrors().constFind(id);
        // An empty string clears any error the tile showed before.
        tile->setRecordingsError(
            failure == m_model->cameraErrors().cend() ? QString() : PlaybackModel::cameraErrorText(*failure));
        // Cells are relative to the inset area, so they are moved by its top-left corner.
        tile->setGeometry(cells[i].translated(area.topLeft()).toRect());
        tile->show();
        shown.insert(id);
    }
    // Drops every tile not placed in this pass; erase returns the next iterator, so the loop
    // advances only when keeping one.
    for (auto it = m_tiles.begin(); it != m_tiles.end();) {
        if (shown.contains(it.key())) {
            ++it;
            continue;
        }
        PlaybackTile *tile = it.value();
        it = m_tiles.erase(it);
        // Possibly inside its own double-click: deleted once that returns.
        tile->hide();
        // Hidden and cut from its source and error at once, though the object itself lives on
        // until deleteLater runs.
        tile->setSource(nullptr, QString());
        tile->setRecordingsError(QString());
        tile->deleteLater();
    }
}

// --- Transport bar ------------------------------------------------------------------------------------

void PlaybackView::refreshTransport()
{
    const bool playing = m_model->isPlaying();
    m_play->setText(playing ? QStringLiteral("Pause") : QStringLiteral("Play"));
    m_play->setIcon(Icons::icon(playing ? u"pause.fill" : u"play.fill"));
    // Play needs at least one selected camera.
    m_play->setEnabled(!m_model->selectedCameraIDs().isEmpty());
    {
        const QSignalBlocker blocker(m_speed);
        // A rate missing from the list gives -1, which leaves the combo with no item shown.
        const int index = m_speed->findData(m_model->playbackRateMultiplier());
        m_speed->setCurrentIndex(index);
    }
    {
        const QSignalBlocker blocker(m_eventsToggle);
        m_eventsToggle->setChecked(m_showsEventList);
    }
}

void PlaybackView::rebuildCameraToggles()
{
    // Deleting each toggle also takes it out of the flow layout before the new ones are added.
    for (QToolButton *toggle : std::as_const(m_cameraToggles))
        delete toggle;
    m_cameraToggles.clear();
    for (const CameraConfig &camera : m_model->nvrCameras()) {
        // The toggles go into the widget holding the flow layout, so they wrap with it.
        auto *toggle = new QToolButton(m_toggleRow->parentWidget());
        toggle->setText(buttonText(camera.name));
        toggle->setCheckable(true);
        const QUuid id = camera.id;
        // The toggle's own new value is not taken: the model decides, the toggle follows it.
        connect(toggle, &QToolButton::clicked, this, [this, id] {
            m_model->toggleCamera(id);
            refreshCameraToggles();
        });
        m_toggleRow->addWidget(toggle);
        m_cameraToggles.insert(id, toggle);
    }
    refreshCameraToggles();
}

void PlaybackView::refreshCameraToggles()
{
    const QList<QUuid> &selected = m_model->selectedCameraIDs();
    // Once the selection is full, only unselected toggles are disabled; selected ones stay enabled
    // so they can still be turned off.
    const bool full = selected.size() >= PlaybackModel::kMaxSelectedCameras;
    for (auto it = m_cameraToggles.cbegin(); it != m_cameraToggles.cend(); ++it) {
        const bool on = selected.contains(it.key());
        // Blocked so setting the state from the model never runs the toggle's own handler.
        const QSignalBlocker blocker(it.value());
        it.value()->setChecked(on);
        it.value()->setEnabled(on || !full);
    }
}

void PlaybackView::refreshRecorderPicker()
{
    // Shown only with two or more recorders, but its index is kept in step with the model either
    // way.
    m_recorderPicker->setVisible(m_model->groups().size() >= 2);
    const QSignalBlocker blocker(m_recorderPicker);
    m_recorderPicker->setCurrentIndex(m_model->selectedGroupIndex());
}

} // namespace daze

#pragma once

#include "Model/PTZFeatures.h"
#include "Storage/CredentialStore.h"

#include <QMap>
#include <QObject>
#include <QSet>
#include <QUuid>

#include <memory>
#include <optional>

namespace daze {

class CameraList;
class CapabilityProbe;
class LayoutBook;
class LiveSourceFactory;
class ModelReactions;
class TalkController;
class VideoCameraSource;

// The live view: one live source per camera in a visible slot of the current layout, the
// focused slot, the suspension of live video while recordings are shown, the one camera that
// is listened to and the routing of talk. Nothing of it is saved. Main thread only; a change
// signal per value, emitted only on a real change (sourcesChanged() on every change of the
// source map).
class LiveView : public QObject
{
    Q_OBJECT
    Q_PROPERTY(std::optional<int> focusedSlot READ focusedSlot WRITE setFocusedSlot NOTIFY focusedSlotChanged)
    Q_PROPERTY(bool liveSuspended READ liveSuspended WRITE setLiveSuspended NOTIFY liveSuspendedChanged)
    Q_PROPERTY(std::optional<QUuid> listeningCameraID READ listeningCameraID NOTIFY listeningCameraIDChanged)

public:
    using SourceMap = QMap<QUuid, VideoCameraSource *>;

    LiveView(std::shared_ptr<LiveSourceFactory> sourceFactory, TalkController &talk,
             const CameraList &cameras, const LayoutBook &layouts, const CapabilityProbe &capabilities,
             ModelReactions &reactions, QObject *parent = nullptr);

    // The slot shown alone and on the main stream.
    const std::optional<int> &focusedSlot() const { return m_focusedSlot; }
    // True while the recorded-playback screen is shown; then no live source runs.
    bool liveSuspended() const { return m_liveSuspended; }
    // The live source of each camera in a visible slot.
    const SourceMap &sources() const { return m_sources; }
    // The one camera whose sound plays.
    const std::optional<QUuid> &listeningCameraID() const { return m_listeningCameraID; }

    // Suspending stops every live source; resuming starts the visible ones again. The current
    // value does nothing.
    void setLiveSuspended(bool suspended);
    // Focuses a slot (none leaves focus), then brings the sources in line, also when unchanged.
    void setFocusedSlot(std::optional<int> slot);
    // Brings the live sources in line with the visible slots of the current layout: one source
    // per camera in a slot below the layout's cell count (none while live view is suspended),
    // on the main stream when its slot is focused or the layout has one cell, else on the
    // sub-stream. Sources no longer wanted are stopped and dropped first (with their listening
    // and any talk to them); each wanted one then gets its stream, start() and its listening,
    // in that order, so a running source whose stream did not change is not disturbed.
    void reconcileSources();
    // Plays the sound of one camera (none: of no camera); the previous one falls silent.
    void listen(const std::optional<QUuid> &cameraID);
    // Stops any talk; starts talking to the camera unless it was the one talked to.
    void toggleTalk(const QUuid &cameraID);
    // Whether the camera's tile offers talk: the probe said it can, and its live source can now.
    bool canTalk(const QUuid &cameraID) const;
    // The live source of the camera in a slot of the current layout, or null.
    VideoCameraSource *sourceForSlot(int slot) const;

    // Leaves focus without telling: always, or only when it is on `slot`.
    void leaveFocus(std::optional<int> slot);
    // Stops the camera's source and any talk to it, without telling of anything but the
    // source map.
    void forgetCamera(const QUuid &cameraID);
    // Stops the camera's source and lets it go; sourcesChanged() unless `quietly`.
    bool dropSource(const QUuid &cameraID, bool quietly = false);
    // Hands the running Foscam NVR channel sources of these cameras their direct-talk route.
    void routeDirectTalk(const QSet<QUuid> &cameraIDs);

Q_SIGNALS:
    void focusedSlotChanged();
    void liveSuspendedChanged(bool suspended);
    void sourcesChanged();
    void listeningCameraIDChanged();

private:
    // The stream a wanted camera should be on.
    bool wantsSubStream(const QUuid &cameraID, const QMap<int, QUuid> &slots, qsizetype cellCount) const;

    std::optional<int> m_focusedSlot;
    bool m_liveSuspended = false;
    SourceMap m_sources;
    std::optional<QUuid> m_listeningCameraID;

    std::shared_ptr<LiveSourceFactory> m_sourceFactory;
    TalkController &m_talk;
    const CameraList &m_cameras;
    const LayoutBook &m_layouts;
    const CapabilityProbe &m_capabilities;
    ModelReactions &m_reactions;
};

} // namespace daze

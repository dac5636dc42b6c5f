#pragma once

namespace daze {

class AppModel;
class CameraList;
class CapabilityProbe;
class DetectionMonitor;
class LayoutBook;
class LiveView;
class TalkController;

// The parts of the application model the live grid, its tiles and their menus act on: the
// cameras (names, the add-camera request), the layout book (shape, slots, assignments), the live
// view (focus, sources, listening, talk routing), the capability answers (which cameras offer
// controls), the talk controller and the detection monitor. Neither the stores nor the device
// operations: the grid reaches no device but through its live sources.
struct LiveGridParts
{
    CameraList &cameras;
    LayoutBook &layouts;
    LiveView &live;
    const CapabilityProbe &capabilities;
    TalkController &talk;
    DetectionMonitor &detections;

    // The parts as the model holds them; they live as long as the model.
    static LiveGridParts of(AppModel &model);
};

} // namespace daze

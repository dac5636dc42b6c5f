#include "UI/LiveGrid/LiveGridParts.h"

#include "App/AppModel.h"

namespace daze {

LiveGridParts LiveGridParts::of(AppModel &model)
{
    // The struct holds references, so these are the model's own parts, not copies.
    return { model.cameraList(),   model.layouts(), model.live(),
             model.capabilities(), model.talk(),    model.detections() };
}

} // namespace daze

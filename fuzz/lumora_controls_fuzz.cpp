// Arbitrary bytes as every camera-control answer of the Lumora NVR server: each reader either
// gives values that keep the reading rules' promises or throws LumoraNVRError (never anything
// else, never a crash or an undefined conversion of a huge number).
#include "Protocols/Lumora/LumoraNVRAPI.h"
#include "Protocols/Lumora/LumoraNVRError.h"

#include <cstdint>
#include <cstdlib>
#include <variant>

using namespace daze;

namespace {

template<typename F>
void guarded(F read)
{
    try {
        read();
    } catch (const LumoraNVRError &) { }
}

void checkAxis(const std::optional<PTZLensPosition> &axis)
{
    if (axis && !(axis->range.lower < axis->range.upper))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));
    guarded([&] {
        if (LumoraNVRAPI::readControls(body).features.directTalk)
            std::abort();
    });
    guarded([&] { LumoraNVRAPI::readPresets(body); });
    guarded([&] { LumoraNVRAPI::readSavedPreset(body); });
    guarded([&] {
        const PTZLens lens = LumoraNVRAPI::readLens(body);
        checkAxis(lens.zoom);
        checkAxis(lens.focus);
    });
    guarded([&] {
        for (const CameraSetting &setting : LumoraNVRAPI::readSettings(body)) {
            const auto *level = std::get_if<CameraSetting::Level>(&setting.value);
            if (level && level->range.upper < level->range.lower)
                std::abort();
            // What was read can be written back.
            if (!LumoraNVRAPI::settingBody(setting.value).is_object())
                std::abort();
        }
    });
    return 0;
}

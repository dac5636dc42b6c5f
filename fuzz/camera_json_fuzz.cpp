// Arbitrary bytes as a saved-state or camera document: the camera and layout readers must
// either give a value or throw JSONDecodingError, and whatever they read must be written and read
// back to the same value (the next save must not lose or break a camera).
#include "Model/CameraConfig.h"
#include "Model/CustomGridLayout.h"
#include "Model/GridLayout.h"
#include "Model/JsonCoding.h"
#include "Model/LayoutSelection.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <optional>

using namespace daze;

namespace {

template<typename T>
void readWriteRead(const Json &json)
{
    std::optional<T> value;
    try {
        value.emplace(fromJson<T>(json, CodingPath().key("fuzz")));
    } catch (const JSONDecodingError &) {
        return;
    }
    // A value that was read must survive being written: neither step may throw now.
    const T again = fromJson<T>(parseJson(serializeJson(toJson(*value))));
    if (!(again == *value))
        std::abort();
}

void readAll(const Json &json)
{
    readWriteRead<CameraConfig>(json);
    readWriteRead<CameraTransport>(json);
    readWriteRead<CustomGridLayout>(json);
    readWriteRead<LayoutSelection>(json);
    readWriteRead<GridLayout>(json);
    readWriteRead<GridCell>(json);
    try {
        json::array<CameraConfig>(json, CodingPath().key("cameras"));
    } catch (const JSONDecodingError &) { }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Json document;
    try {
        document = parseJson(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    } catch (const JSONDecodingError &) {
        return 0;
    }
    readAll(document);
    // A saved state nests cameras and layouts one or two levels down.
    if (document.is_structured()) {
        for (const Json &child : document) {
            readAll(child);
            if (child.is_structured()) {
                for (const Json &grandchild : child)
                    readAll(grandchild);
            }
        }
    }
    return 0;
}

// An ONVIF answer over arbitrary bytes and a status: the answer mapping either gives an element or
// throws ONVIFError, never anything else; whatever element it gives goes through the clock,
// service, profile, node, preset and IR-cut readers.
#include "Devices/ONVIFPTZ.h"
#include "Protocols/ONVIF/ONVIFClient.h"
#include "Protocols/ONVIF/ONVIFError.h"

#include <cstdint>
#include <cstdlib>

using namespace daze;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    // The first two bytes pick the status, so 200, 401 and the rest are all reached.
    const int status = 100 + (data[0] << 8 | data[1]) % 500;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2));
    ONVIFXML element;
    try {
        element = ONVIFClient::answer(bytes, status);
    } catch (const ONVIFError &) {
        return 0;
    }
    if (const auto time = ONVIFClient::deviceTime(element); time && !time->isValid())
        std::abort();
    const auto urls = ONVIFClient::serviceURLs(element, QStringLiteral("127.0.0.1"), 8080);
    for (const QUrl &url : urls) {
        if (url.host() != QLatin1String("127.0.0.1") || url.port() != 8080)
            std::abort();
    }
    (void)ONVIFPTZ::ptzProfile(element);
    (void)ONVIFPTZ::readNode(element);
    (void)ONVIFPTZ::readPresets(element);
    (void)ONVIFPTZ::irCutFilter(element);
    return 0;
}

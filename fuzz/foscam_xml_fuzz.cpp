// A Foscam CGI answer over arbitrary bytes: the reader gives a map only when it saw CGI_Result,
// never a value with blanks at either end; whatever it gives goes through the clock line and
// both stream summaries of every type.
#include "Protocols/Foscam/FoscamCameraAPI.h"
#include "Protocols/Foscam/FoscamXML.h"

#include <cstdint>
#include <cstdlib>

using namespace daze;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<FoscamFields> fields = FoscamXML::parse(bytes);
    if (!fields)
        return 0;
    if (!bytes.contains("CGI_Result"))
        std::abort();
    for (auto it = fields->cbegin(); it != fields->cend(); ++it) {
        if (it.key() == QLatin1String("CGI_Result") || it.value() != it.value().trimmed())
            std::abort();
    }
    const QString clock = FoscamCameraAPI::describe(*fields);
    if (!clock.contains(QLatin1String(" (UTC")) || !clock.endsWith(u')'))
        std::abort();
    for (const int type : { 0, 1, 2, 3 }) {
        if (const auto line = FoscamCameraAPI::streamLine(QStringLiteral("Main"), *fields, type);
            line && !line->startsWith(QLatin1String("Main: ")))
            std::abort();
    }
    (void)foscamInteger(fields->value(QStringLiteral("result")));
    return 0;
}

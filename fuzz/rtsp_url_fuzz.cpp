// Camera-list rows and pasted text reach RTSPURL::parse unfiltered.
#include "Net/RTSPURL.h"

#include <QString>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto url = daze::RTSPURL::parse(text);
    if (!url)
        return 0;
    // What callers rely on: a usable host, and nothing in host or path that breaks a request line.
    if (url->host.isEmpty())
        std::abort();
    for (QChar c : url->host + url->path)
        if (c.isSpace() || c.category() == QChar::Other_Control)
            std::abort();
    // Reading the same address again gives the same parts.
    const auto again = daze::RTSPURL::parse(text);
    if (!again || !(*again == *url))
        std::abort();
    return 0;
}

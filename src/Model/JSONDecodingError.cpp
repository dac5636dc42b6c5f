/*
 * Builds coding paths one step at a time, and the decoding error that carries one, whose message
 * ends by naming where reading failed.
 */
#include "Model/JSONDecodingError.h"

namespace daze {

namespace {
std::string fullMessage(const CodingPath &path, const std::string &description)
{
    if (path.isEmpty())
        return description + " (at the top level)";
    return description + " (at " + path.text() + ")";
}
} // namespace

CodingPath CodingPath::key(std::string_view name) const
{
    // A first key takes no leading dot. key("cameras"), then index(2), then key("transport") gives
    // "cameras[2].transport".
    if (m_text.empty())
        return CodingPath(std::string(name));
    std::string text = m_text;
    text += '.';
    text += name;
    return CodingPath(std::move(text));
}

CodingPath CodingPath::index(std::size_t position) const
{
    return CodingPath(m_text + '[' + std::to_string(position) + ']');
}

JSONDecodingError::JSONDecodingError(Kind kind, CodingPath path, std::string reason)
    : Error(QString::fromStdString(fullMessage(path, reason)), Retry::pointless)
    , m_kind(kind)
    , m_path(std::move(path))
    , m_reason(std::move(reason))
{ }

} // namespace daze

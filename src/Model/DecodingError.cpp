/*
 * Builds coding paths by appending keys and indexes, and composes error messages from a
 * description and its path.
 */
#include "Model/DecodingError.h"

namespace daze {

namespace {
std::string fullMessage(const CodingPath &path, const std::string &description)
{
    // "missing" at path "cameras[2]" becomes "missing (at cameras[2])".
    if (path.isEmpty())
        return description + " (at the top level)";
    return description + " (at " + path.text() + ")";
}
} // namespace

CodingPath CodingPath::key(std::string_view name) const
{
    // No leading dot on a first key: key("cameras").index(2).key("name") gives "cameras[2].name".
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

DecodingError::DecodingError(Kind kind, CodingPath path, std::string description)
    : std::runtime_error(fullMessage(path, description))
    , m_kind(kind)
    , m_path(std::move(path))
    , m_description(std::move(description))
{ }

} // namespace daze

#pragma once

#include "Base/Error.h"

#include <QString>

#include <cstddef>
#include <string>
#include <string_view>

namespace daze {

// Where in a JSON document a value sits, as "cameras[2].transport.nvr.cameraIndex"; empty for the
// document itself. Carried by every reading failure so a broken saved state can be found by hand.
class CodingPath
{
public:
    CodingPath() = default;

    CodingPath key(std::string_view name) const;
    CodingPath index(std::size_t position) const;

    const std::string &text() const { return m_text; }
    bool isEmpty() const { return m_text.empty(); }

private:
    explicit CodingPath(std::string text)
        : m_text(std::move(text))
    { }

    std::string m_text;
};

// The one failure of reading the model's JSON forms (not to be confused with the video
// decoder's DecoderError). The kinds follow the usual decoder vocabulary so callers can tell a
// missing member from a malformed one; userText() joins the reason with the coding path. The
// same bytes fail the same way again: not worth retrying.
class JSONDecodingError : public Error
{
public:
    enum class Kind {
        typeMismatch, // a value of another JSON type, or an object that breaks its form
        valueNotFound, // null where a value is required
        keyNotFound, // a required member is missing
        dataCorrupted, // the right JSON type but an unusable value (range, UUID text, unknown case)
    };

    JSONDecodingError(Kind kind, CodingPath path, std::string reason);

    Kind kind() const { return m_kind; }
    const CodingPath &codingPath() const { return m_path; }
    // What is wrong with the value, without its path.
    const std::string &reason() const { return m_reason; }

private:
    Kind m_kind;
    CodingPath m_path;
    std::string m_reason;
};

} // namespace daze

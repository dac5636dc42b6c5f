#pragma once

#include <QString>

#include <cstddef>
#include <stdexcept>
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

// The one failure of reading the model's JSON forms. The kinds follow the usual decoder
// vocabulary so callers can tell a missing member from a malformed one; `what()` joins the
// description with the coding path.
class DecodingError : public std::runtime_error
{
public:
    enum class Kind {
        typeMismatch, // a value of another JSON type, or an object that breaks its form
        valueNotFound, // null where a value is required
        keyNotFound, // a required member is missing
        dataCorrupted, // the right JSON type but an unusable value (range, UUID text, unknown case)
    };

    DecodingError(Kind kind, CodingPath path, std::string description);

    Kind kind() const { return m_kind; }
    const CodingPath &codingPath() const { return m_path; }
    const std::string &description() const { return m_description; }
    // The whole message as text for a log line or a report.
    QString message() const { return QString::fromStdString(what()); }

private:
    Kind m_kind;
    CodingPath m_path;
    std::string m_description;
};

} // namespace daze

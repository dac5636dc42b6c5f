#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace daze {

// A video decoder's failures, with FFmpeg's status code (a negative AVERROR) where one
// exists. They carry no sentence for the user; their text is the case name and the code,
// as the live source's status shows a failure without a text of its own.
class DecoderError : public std::exception
{
public:
    enum class Kind {
        formatDescriptionCreationFailed, // the parameter sets cannot describe a stream
        sessionCreationFailed, // the codec context could not be opened
        sampleBufferCreationFailed, // the coded packet could not be made
        decodeFailed, // the decoder rejected the unit
        missingParameterSets, // no context yet: no complete parameter sets so far
    };

    explicit DecoderError(Kind kind, std::int32_t status = 0);

    Kind kind() const { return m_kind; }
    std::int32_t status() const { return m_status; }
    // "decodeFailed(-1094995529)", "missingParameterSets".
    const char *what() const noexcept override { return m_text.c_str(); }

private:
    Kind m_kind;
    std::int32_t m_status;
    std::string m_text;
};

} // namespace daze

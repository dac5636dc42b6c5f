#pragma once

#include <QByteArrayView>

#include <cstdint>
#include <optional>

namespace daze::NVRFeatureCodec {

// One recording found by a search: the body of one node answer, 21 bytes, little-endian:
//   0 channel candidate, 1-4 size candidate, 5-8 start, 9-12 end (seconds since 1970),
//   13-16 identifier candidate, 17 not read, 18 type candidate, 19-20 not read.
// Only the start and end are used; the candidates are carried along unread.
struct RecordingDescriptor
{
    std::uint8_t channelCandidate = 0;
    std::uint32_t sizeCandidate = 0;
    std::uint32_t startSeconds = 0;
    std::uint32_t endSeconds = 0;
    std::uint32_t identifierCandidate = 0;
    std::uint8_t typeCandidate = 0;

    friend bool operator==(const RecordingDescriptor &, const RecordingDescriptor &) = default;
};

inline constexpr qsizetype kSearchRecordSize = 21;

// Nothing unless the record is exactly 21 bytes.
std::optional<RecordingDescriptor> recordingDescriptor(QByteArrayView record);

} // namespace daze::NVRFeatureCodec

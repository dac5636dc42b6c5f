/*
 * Reads the fixed 21-byte search record into a descriptor, copying each field by position with no
 * range check.
 */
#include "Protocols/NVR/NVRRecordingDescriptor.h"

namespace daze::NVRFeatureCodec {

namespace {

// Little-endian 32-bit read of the four bytes from `at`: bytes 01 02 00 00 give 0x201, that is
// 513.
std::uint32_t u32(QByteArrayView b, qsizetype at)
{
    return std::uint32_t(std::uint8_t(b[at])) | (std::uint32_t(std::uint8_t(b[at + 1])) << 8)
        | (std::uint32_t(std::uint8_t(b[at + 2])) << 16) | (std::uint32_t(std::uint8_t(b[at + 3])) << 24);
}

} // namespace

std::optional<RecordingDescriptor> recordingDescriptor(QByteArrayView record)
{
    // A record of 20 or 22 bytes gives nothing.
    if (record.size() != kSearchRecordSize)
        return std::nullopt;
    RecordingDescriptor d;
    d.channelCandidate = std::uint8_t(record[0]);
    d.sizeCandidate = u32(record, 1);
    d.startSeconds = u32(record, 5);
    d.endSeconds = u32(record, 9);
    d.identifierCandidate = u32(record, 13);
    d.typeCandidate = std::uint8_t(record[18]);
    return d;
}

} // namespace daze::NVRFeatureCodec

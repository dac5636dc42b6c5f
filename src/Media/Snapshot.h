#pragma once

#include "Base/Error.h"
#include "Media/Decode/VideoFrame.h"

#include <QByteArray>

namespace daze {

// Encodes a decoded frame as PNG for the tile's snapshot command.
class Snapshot
{
public:
    // No user-facing text: the snapshot command simply does nothing on failure.
    class SnapshotError : public Error
    {
    public:
        enum class Kind { noImageBuffer, renderFailed, pngEncodingFailed };
        explicit SnapshotError(Kind kind);
        Kind kind() const { return m_kind; }

    private:
        Kind m_kind;
    };

    // A single-image PNG of the whole picture at its full decoded resolution; throws
    // SnapshotError.
    static QByteArray pngData(const VideoFrame &frame);
};

} // namespace daze

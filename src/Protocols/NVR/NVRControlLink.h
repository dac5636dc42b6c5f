#pragma once

#include <QByteArray>

#include <QCoroTask>

#include <chrono>
#include <cstdint>

namespace daze {

// What a media or talk connection needs of the logged-in control connection it rides on: the
// camera tokens of its login answer, the wait for the recorder's close acknowledgement of a
// camera, and giving back the one reference its holder took. Main thread.
//
// A holder calls release() exactly once; the object itself stays valid while the holder keeps
// its shared pointer, but after release() only that pointer is left to drop.
class NVRControlLink
{
public:
    virtual ~NVRControlLink() = default;

    // The token that opens a camera's live video, from the login answer. Throws
    // NVRLoginCodec::CodecError (cameraIndexOutOfRange) outside 0 to 31 or past the answer.
    virtual std::uint32_t cameraToken(int cameraIndex) const = 0;
    // Returns when the recorder acknowledged closing that camera's media channel, or when
    // `timeout` passed. Never throws.
    virtual QCoro::Task<> waitForCloseAcknowledgment(int cameraIndex, std::chrono::milliseconds timeout) = 0;
    virtual void release() = 0;
};

} // namespace daze

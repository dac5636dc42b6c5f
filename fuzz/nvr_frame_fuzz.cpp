// The NVR frame parser over arbitrary bytes, with the rule that decides whether a stream can
// still yield a frame, the opening of bodies and the login codec over what comes out.
#include "Base/NVRCrypto.h"
#include "Protocols/NVR/NVRFrame.h"
#include "Protocols/NVR/NVRLoginCodec.h"

#include <cstdint>
#include <cstdlib>

using namespace daze;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    auto parsed = NVRFrame::parse(bytes);
    if (auto *error = std::get_if<NVRFrame::ParseError>(&parsed)) {
        // An incomplete frame must become complete with more bytes; a permanent error stays.
        if (!NVRFrame::isPermanent(*error)) {
            if (*error == NVRFrame::ParseError::incompleteHeader && size >= 16)
                std::abort();
        } else {
            auto again = NVRFrame::parse(bytes + QByteArray(64, '\0'));
            if (!std::holds_alternative<NVRFrame::ParseError>(again)
                || std::get<NVRFrame::ParseError>(again) != *error)
                std::abort();
        }
        return 0;
    }
    const NVRFrame &frame = std::get<NVRFrame>(parsed);
    if (frame.wireSize() > qsizetype(size) || frame.payloadLength > NVRFrame::kMaxPayloadLength
        || frame.body.size() != frame.padding + qsizetype(frame.payloadLength))
        std::abort();
    QByteArray payload;
    try {
        payload = frame.openedPayload(QByteArrayLiteral("0123456789ABCDEF"));
    } catch (const NVRCrypto::CryptoError &) {
        if (!frame.needsDecryption() || frame.body.size() % 16 == 0)
            std::abort();
        return 0;
    }
    if (payload.size() > qsizetype(frame.payloadLength))
        std::abort();
    try {
        (void)NVRLoginCodec::loginResponseFields(payload);
        (void)NVRLoginCodec::playbackToken(payload);
        (void)NVRLoginCodec::cameraToken(payload, frame.channel % 40 - 4);
    } catch (const NVRLoginCodec::CodecError &) { }
    // What the builder writes parses back as what it says.
    const QByteArray rebuilt = NVRFrame::buildHeader(frame.command, frame.payloadLength, frame.channel,
                                                     frame.encryptionFlag, false)
        + QByteArray(qsizetype(frame.payloadLength), 'p');
    auto reparsed = NVRFrame::parse(rebuilt);
    if (!std::holds_alternative<NVRFrame>(reparsed) || std::get<NVRFrame>(reparsed).command != frame.command)
        std::abort();
    return 0;
}

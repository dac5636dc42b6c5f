// Foscam direct talk's readers of camera bytes: the frame header, the key reply's header, the
// 64-byte session key block and the talk-open answer. The first byte picks the reader.
#include "Protocols/Foscam/FoscamTalkCodec.h"
#include "Protocols/Foscam/FoscamTalkError.h"

#include <cstdlib>

using namespace daze;
namespace Codec = daze::FoscamTalkCodec;

namespace {
const NVRCrypto::KeyPair &pair()
{
    // A fixed small pair is enough to exercise the block's checks; the arithmetic is BigUInt's.
    static const NVRCrypto::KeyPair fixed = NVRCrypto::generateRSAKeyPair();
    return fixed;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const QByteArray key = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    try {
        switch (data[0] % 3) {
        case 0: {
            const Codec::FrameHeader header = Codec::readHeader(bytes);
            Codec::checkKeyReplyHeader(header);
            if (header.length != 64)
                std::abort();
            break;
        }
        case 1: {
            const QByteArray session = Codec::sessionKey(bytes, pair());
            if (session.size() != 16 || bytes.size() != 64)
                std::abort();
            break;
        }
        default: {
            const Codec::FrameHeader header = Codec::readHeader(bytes);
            Codec::checkOpenReplyHeader(header);
            if (header.length < 16 || header.length > 4096 || header.length % 16)
                std::abort();
            Codec::openReplyResult(header, bytes.mid(12), key);
            break;
        }
        }
    } catch (const FoscamTalkError &) { }
    return 0;
}

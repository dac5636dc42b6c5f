// The key-exchange answer, text to session key: whatever the recorder sends, the client gets
// a 16-digit key or a WireError, never a crash or a long computation.
#include "Protocols/NVR/NVRWire.h"

#include <cstdint>
#include <cstdlib>

using namespace daze;

namespace {

const NVRCrypto::KeyPair &pair()
{
    // A fixed 511-bit pair: the fuzzer needs the same outcome for the same input.
    static const NVRCrypto::KeyPair fixed {
        BigUInt::fromHexString(
            u"7E1840A9F6410FF3F3310534519E6081EA5066FE376462C7C45A13A7A49E8D1205376FBC75677CBE0CD7"
            u"13C499A448FEB5A7012C09BD34A76BF093913FDC4625")
            .value(),
        BigUInt::fromHexString(
            u"159BD4610C0964517B08988AB9BDF96DEA18B33DB78265873477F74C5062B76BF47FFA52E1605810A01B"
            u"E30B858DC54701A52C30891DA3DF8750B29B3F03A481")
            .value(),
    };
    return fixed;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    NVRFrame answer;
    // The first byte picks the version and whether the command is the right one.
    answer.version = data[0] & 0x7F;
    answer.command = (data[0] & 0x80) ? 0x52A : 0x515;
    answer.encryptionFlag = true;
    answer.body = QByteArray(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    answer.payloadLength = std::uint32_t(answer.body.size());
    try {
        const NVRWire::Exchanged exchanged = NVRWire::sessionKeyFromAnswer(answer, pair());
        if (exchanged.sessionKey.size() != 16)
            std::abort();
        for (char c : exchanged.sessionKey)
            if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
                std::abort();
    } catch (const NVRWire::WireError &) { }
    return 0;
}

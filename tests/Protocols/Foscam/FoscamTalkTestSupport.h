#pragma once

#include "Base/NVRCrypto.h"
#include "Protocols/Foscam/FoscamTalkKeypair.h"

namespace daze::test {

// One full-width pair per test process: making pairs is slow and no test needs a fresh one.
inline const NVRCrypto::KeyPair &fullWidthPair()
{
    static const NVRCrypto::KeyPair pair = [] {
        for (;;) {
            NVRCrypto::KeyPair made = NVRCrypto::generateRSAKeyPair();
            if (NVRCrypto::isFullWidth(made.modulus))
                return made;
        }
    }();
    return pair;
}

inline QCoro::Task<NVRCrypto::KeyPair> readyPair()
{
    co_return fullWidthPair();
}

} // namespace daze::test

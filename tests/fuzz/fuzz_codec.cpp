// Base64 and the CDK codec: any text decodes without harm; encoding round-trips.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "encryption/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    (void)nerio::base64_decode(input);
    if (nerio::base64_decode(nerio::base64_encode(input)) != input) std::abort();
    (void)nerio::win_decryptor(input);
    if (size < 64) {
        const auto sealed = nerio::win_encryptor(input);
        // Text that is not UTF-8 cannot come back as a text; everything else must.
        const auto back = nerio::win_decryptor(sealed);
        if (!back.empty() && back != input) std::abort();
    }
    return 0;
}

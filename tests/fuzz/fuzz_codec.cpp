// Base64 and the CDK codec: any text decodes without harm; encoding round-trips.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "encryption/codec.h"
#include "encryption/codec_backend.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    (void)nerio::base64_decode(input);
    if (nerio::base64_decode(nerio::base64_encode(input)) != input) std::abort();
    (void)nerio::win_decryptor(input);
    if (size < 64) {
        const auto sealed = nerio::win_encryptor(input);
        // Something was protected for any text but the empty one, and never in clear: the text's
        // bytes are not among the sealed bytes, nor the text in the sealed text. The sealed form
        // starts with a fixed header ("TlVQMQAA" in Base64 when there is no description), which a
        // short text can match, with a few random nonce bytes after it by chance; 16 are past both.
        if (sealed.empty() != input.empty()) std::abort();
        if (size >= 16) {
            const auto blob = nerio::base64_decode(sealed);
            if (!blob || blob->find(input) != std::string::npos) std::abort();
            if (sealed.find(input) != std::string::npos) std::abort();
        }
        // Text that is not UTF-8 cannot come back as a text; everything else must, exactly.
        const auto back = nerio::win_decryptor(sealed);
        if (nerio::detail::is_valid_utf8(input) ? back != input : !back.empty()) std::abort();
    }
    return 0;
}

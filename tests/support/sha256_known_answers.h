#pragma once
// SHA-256's known answers from its standard (FIPS 180-2, appendix B), for the digest tests of
// every platform.

#include <string>
#include <vector>

namespace nerio::testing {

struct KnownAnswer {
    std::string content;
    const char* digest;
};

inline std::vector<KnownAnswer> sha256_known_answers() {
    return {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
}

}  // namespace nerio::testing

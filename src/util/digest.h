#pragma once
// A message digest computed piece by piece: OpenSSL on POSIX, CNG (BCrypt) on Windows. Throws
// NerioError for an algorithm the platform does not offer and when the library fails.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace nerio {

class Digest {
public:
    // `algorithm`: "sha256" (or "SHA256"), and on POSIX any other digest name OpenSSL knows; on
    // Windows also "sha1", "sha384", "sha512" and "md5".
    explicit Digest(std::string_view algorithm = "sha256");
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void update(const void* bytes, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // The lowercase hexadecimal digest of everything given; the object is spent afterwards.
    std::string hex_final();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The one reading of a SHA-256 digest given from outside (a reply, api.json, hash.json): 64
// hexadecimal digits in either case, in lower case; any other text unchanged, so that it never
// equals a computed digest.
std::string digest_spelling(std::string_view text);
bool is_sha256_text(std::string_view text);  // 64 lower-case hexadecimal digits

namespace detail {
std::string to_hex(const unsigned char* bytes, std::size_t size);
}

}  // namespace nerio

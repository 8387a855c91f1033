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

// The one judge of a SHA-256 digest's spelling: 64 lower-case hexadecimal digits, as computed.
// A digest from outside (a reply, api.json, hash.json) is compared with a computed one as text,
// so one written in capitals never matches anywhere.
bool is_sha256_text(std::string_view text);

namespace detail {
std::string to_hex(const unsigned char* bytes, std::size_t size);
}

}  // namespace nerio

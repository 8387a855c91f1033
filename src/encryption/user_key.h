#pragma once
// POSIX stand-in for the per-user data protection: AES-256-GCM under a random 256-bit key that
// lives in a file of mode 0600 in the user's home folder, made on first use.
//
// Blob: "NUP1" | description length (2 bytes, big-endian) | description | 12-byte nonce |
//       ciphertext | 16-byte tag.
// Everything before the nonce, followed by the entropy, is authenticated with the ciphertext.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nerio {

class UserKeyProtector {
public:
    explicit UserKeyProtector(std::filesystem::path key_file);

    // <home>/.local/share/nerio-updater/protection.key, the home folder taken from the password
    // database of the effective user; <KEY_DIR>/protection.key when the build names a key folder
    // (the build the tests and the demo run, which must never touch the user's own key).
    static std::filesystem::path default_key_file();
    static std::filesystem::path default_key_file(std::string_view key_dir);

    // Makes the key when it is missing. nullopt on any failure, with its reason in `failure`.
    std::optional<std::string> protect(std::string_view data,
                                       std::optional<std::string_view> description,
                                       std::optional<std::string_view> entropy,
                                       std::string* failure = nullptr) const;
    // Never makes a key. nullopt when there is no key, a wrong key or a damaged blob.
    std::optional<std::string> unprotect(std::string_view blob,
                                         std::optional<std::string_view> entropy) const;

private:
    std::optional<std::string> load_key(bool create, std::string* failure = nullptr) const;

    std::filesystem::path key_file_;
};

}  // namespace nerio

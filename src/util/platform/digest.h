#pragma once
// A message digest computed piece by piece: OpenSSL on POSIX, CNG (BCrypt) on Windows. Throws
// NerioError for an algorithm the platform does not offer and when the library fails.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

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

// A digest taken on a thread of its own: the caller hands over whole blocks and goes on with its
// work (reading the next block, receiving the next bytes) while they are digested, so a file costs
// the time of the slower of the two, not of both. At most `depth` blocks wait; `update` waits for
// room beyond that, so memory stays bounded whatever the size. A small file needs no thread: its
// first 256 KiB are digested on the caller's thread, and the thread starts with the block that
// passes them. Not for use from more than one thread at once.
class DigestThread {
  public:
    explicit DigestThread(std::string_view algorithm = "sha256", std::size_t depth = 8);
    ~DigestThread();
    DigestThread(const DigestThread&) = delete;
    DigestThread& operator=(const DigestThread&) = delete;

    // Takes the block; its bytes are digested after those of the blocks given before.
    void update(std::string&& block);
    // A block given earlier and digested since, its old bytes still in it (or a new empty one):
    // for the caller's next block, so that a long file costs no allocation per block.
    std::string spare_block();
    // The lowercase hexadecimal digest of every block given, once they are all digested; rethrows
    // the failure of the digest. The object is spent afterwards.
    std::string hex_final();

  private:
    void run();
    void stop(bool digest_the_rest);

    Digest digest_;
    const std::size_t depth_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> waiting_;  // given, not yet digested
    std::deque<std::string> spare_;    // digested, for reuse
    bool finishing_ = false;
    std::exception_ptr failure_;
    static constexpr std::size_t kInlineBytes = 256 * 1024;
    std::size_t inline_bytes_ = 0;
    std::thread thread_;
};

// The one judge of a SHA-256 digest's spelling: 64 lower-case hexadecimal digits, as computed.
// A digest from outside (a reply, api.json, hash.json) is compared with a computed one as text,
// so one written in capitals never matches anywhere.
bool is_sha256_text(std::string_view text);

// The lowercase hexadecimal digest of a file, read block by block; "" when the file does not
// exist. Fails for a folder or an unreadable file. `hash_algo` is an OpenSSL digest name.
std::string hash_calculate(const std::filesystem::path& file_path,
                           std::string_view hash_algo = "sha256");
// hash_calculate with the choice of digesting on a thread of its own while the next block is read
// (worth it when the other cores are idle, not when every core is already digesting).
std::string hash_file(const std::filesystem::path& file_path, std::string_view hash_algo,
                      bool read_ahead);

namespace detail {
std::string to_hex(const unsigned char* bytes, std::size_t size);
}

}  // namespace nerio

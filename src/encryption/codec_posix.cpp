/*
 * Implements the codec backend with OpenSSL: AES-256-GCM under a key kept in a file of the user.
 * The free functions at the end build a UserKeyProtector on the default key path for each call, so
 * the key is read from disk every time and nothing is cached. Protecting may create the key,
 * unprotecting only reads it. Both directions feed the same header and entropy to the cipher as
 * authenticated data, so a change to the blob layout must be made in protect and unprotect
 * together.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "const/constants.h"
#include "encryption/codec_backend.h"
#include "encryption/user_key.h"

namespace nerio {
namespace {

constexpr std::string_view kMagic = "NUP1";
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx new_ctx() { return CipherCtx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

const unsigned char* bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// A null output buffer makes EVP_CipherUpdate take its input as authenticated data only. The call
// follows the direction the context was set up for, so encryption and decryption share this
// helper. Header and entropy run together without a separator, but the header carries its own
// description length, so the boundary stays unambiguous. Empty entropy counts the same as none.
bool add_aad(EVP_CIPHER_CTX* ctx, std::string_view header, std::optional<std::string_view> entropy) {
    int ignored = 0;
    if (EVP_CipherUpdate(ctx, nullptr, &ignored, bytes(header), static_cast<int>(header.size())) != 1) {
        return false;
    }
    if (entropy && !entropy->empty() &&
        EVP_CipherUpdate(ctx, nullptr, &ignored, bytes(*entropy),
                         static_cast<int>(entropy->size())) != 1) {
        return false;
    }
    return true;
}

// Works upwards until it meets an existing folder, then creates the missing ones on the way back,
// each with mode 0700. Folders already there keep their mode. EEXIST is accepted because another
// process may create the same folder between the check and mkdir.
bool make_private_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return true;
    if (!folder.has_parent_path() || folder.parent_path() == folder) return false;
    if (!make_private_folder(folder.parent_path())) return false;
    return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

std::optional<std::string> read_key(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // One byte more than a key, so that a file that is too long shows up as 33 bytes read instead
    // of passing as a cut-off 32.
    std::string key(kKeySize + 1, '\0');
    std::size_t got = 0;
    while (got < key.size()) {
        const ssize_t n = ::read(fd, key.data() + got, key.size() - got);
        // A signal may interrupt the read before any data arrives; that is not an error, so it is
        // tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got != kKeySize) return std::nullopt;  // damaged or foreign: no key
    key.resize(kKeySize);
    return key;
}

}  // namespace

UserKeyProtector::UserKeyProtector(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

std::filesystem::path UserKeyProtector::default_key_file() { return default_key_file(KEY_DIR); }

std::filesystem::path UserKeyProtector::default_key_file(std::string_view key_dir) {
    if (!key_dir.empty()) return std::filesystem::path(key_dir) / "protection.key";
    // getpwuid_r puts the strings of the entry into this buffer, so pw_dir is valid only while the
    // buffer lives; the path returned below copies it.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
        // The empty path stands for "no home folder"; load_key turns it into a failure with a
        // message.
        return {};
    }
    return std::filesystem::path(found->pw_dir) / ".local/share/nerio-updater/protection.key";
}

// Tries the existing file first and creates a key only when none exists and `create` is set. A
// creator ends by reading the file again, so the key returned is the one on disk.
std::optional<std::string> UserKeyProtector::load_key(bool create, std::string* failure) const {
    const auto fail = [&](std::string why) -> std::optional<std::string> {
        if (failure) *failure = std::move(why);
        return std::nullopt;
    };
    if (key_file_.empty()) return fail("找不到当前用户的主目录");
    if (auto key = read_key(key_file_)) return key;
    std::error_code ec;
    // A file that exists but gives no key is never replaced: a new key would make every blob
    // protected under the old one undecryptable.
    if (std::filesystem::exists(key_file_, ec)) return fail("加密密钥已损坏或无法读取: " + key_file_.string());
    if (!create) return fail("加密密钥不存在: " + key_file_.string());
    if (!make_private_folder(key_file_.parent_path())) {
        return fail("无法创建密钥目录: " + key_file_.parent_path().string() + " (" + std::strerror(errno) + ")");
    }

    // Written under a name of its own with mode 0600 from the start, then linked into place:
    // the key is never readable by others, and of two processes racing here one key wins.
    std::array<unsigned char, kKeySize> fresh{};
    if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) return fail("无法生成随机密钥");
    // The process id and a random number keep concurrent writers apart, and O_EXCL refuses a name
    // that is taken all the same.
    const auto temporary = key_file_.string() + ".new." + std::to_string(::getpid()) + "." +
                           std::to_string(std::random_device{}());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail("无法写入加密密钥: " + key_file_.string() + " (" + std::strerror(errno) + ")");
    // A short write counts as a failure, and fsync comes before the link so that the final name is
    // not given to data still unflushed.
    const bool written = ::write(fd, fresh.data(), fresh.size()) == static_cast<ssize_t>(fresh.size()) &&
                         ::fsync(fd) == 0;
    ::close(fd);
    int link_error = 0;
    // Unlike rename, link does not replace an existing target: it fails with EEXIST, which below
    // means that another process has put its key in place first.
    if (written && ::link(temporary.c_str(), key_file_.c_str()) != 0) link_error = errno;
    ::unlink(temporary.c_str());
    if (!written || (link_error != 0 && link_error != EEXIST)) return fail("无法写入加密密钥: " + key_file_.string());
    // Not `fresh`: after a lost race the file holds the other process's key, and a blob made under
    // the discarded one could never be opened.
    if (auto key = read_key(key_file_)) return key;
    return fail("加密密钥已损坏或无法读取: " + key_file_.string());
}

std::optional<std::string> UserKeyProtector::protect(std::string_view data,
                                                     std::optional<std::string_view> description,
                                                     std::optional<std::string_view> entropy,
                                                     std::string* failure) const {
    const auto fail = [&](std::string why) -> std::optional<std::string> {
        if (failure) *failure = std::move(why);
        return std::nullopt;
    };
    // load_key has already written the reason to `failure`, so it is not set again.
    const auto key = load_key(true, failure);
    if (!key) return std::nullopt;
    const std::string_view desc = description.value_or("");
    // The description length must fit the two header bytes, at most 65535, and the limit of 2^30
    // bytes on the data keeps the casts to int below in range.
    if (desc.size() > 0xffff || data.size() > (1u << 30)) return fail("要加密的内容过长");

    std::string blob(kMagic);
    // High byte first: a description of 300 bytes is stored as 0x01 0x2c.
    blob.push_back(static_cast<char>(desc.size() >> 8));
    blob.push_back(static_cast<char>(desc.size() & 0xff));
    blob.append(desc);
    const std::size_t header_size = blob.size();
    // Each blob needs a new nonce: GCM loses its protection when one is repeated under the same
    // key.
    std::array<unsigned char, kNonceSize> nonce{};
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) return fail("无法生成随机数");
    blob.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());

    auto ctx = new_ctx();
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(*key), nonce.data()) != 1 ||
        !add_aad(ctx.get(), std::string_view(blob).substr(0, header_size), entropy)) {
        return fail("AES-256-GCM 初始化失败");
    }
    const std::size_t ct_at = blob.size();
    // The resize may move the buffer, so `out` is taken only afterwards. With a 5-byte description
    // and 10 bytes of data, the header is 11 bytes, the ciphertext starts at 23 and the blob ends
    // at 49.
    blob.resize(ct_at + data.size() + kTagSize);
    auto* out = reinterpret_cast<unsigned char*>(blob.data() + ct_at);
    int n = 0;
    int tail = 0;
    // GCM does not pad, so the ciphertext is exactly as long as the data and the tag goes directly
    // behind it. The tag can be fetched only after the final step.
    if (EVP_EncryptUpdate(ctx.get(), out, &n, bytes(data), static_cast<int>(data.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out + n, &tail) != 1 ||
        static_cast<std::size_t>(n + tail) != data.size() ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            out + data.size()) != 1) {
        return fail("AES-256-GCM 加密失败");
    }
    return blob;
}

std::optional<std::string> UserKeyProtector::unprotect(std::string_view blob,
                                                       std::optional<std::string_view> entropy) const {
    // The size is checked first because the length bytes at 4 and 5 are read next.
    if (blob.size() < kMagic.size() + 2 || blob.substr(0, kMagic.size()) != kMagic) return std::nullopt;
    // Without the casts to unsigned char, a length byte of 0x80 or more could be sign-extended
    // into a huge size.
    const auto desc_size = (static_cast<std::size_t>(static_cast<unsigned char>(blob[4])) << 8) |
                           static_cast<unsigned char>(blob[5]);
    const std::size_t header_size = kMagic.size() + 2 + desc_size;
    // Keeps the subtraction for the ciphertext length from wrapping below zero; an exact match
    // means an empty ciphertext.
    if (blob.size() < header_size + kNonceSize + kTagSize) return std::nullopt;
    const auto key = load_key(false);
    if (!key) return std::nullopt;

    const auto nonce = blob.substr(header_size, kNonceSize);
    const auto ciphertext = blob.substr(header_size + kNonceSize,
                                        blob.size() - header_size - kNonceSize - kTagSize);
    // A copy, because the control call that sets the tag takes a non-const pointer.
    std::string tag(blob.substr(blob.size() - kTagSize));

    auto ctx = new_ctx();
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(*key), bytes(nonce)) != 1 ||
        !add_aad(ctx.get(), blob.substr(0, header_size), entropy)) {
        return std::nullopt;
    }
    std::string clear(ciphertext.size(), '\0');
    int n = 0;
    int tail = 0;
    // The tag has to be set before the final step, which compares it. Until that succeeds, the
    // bytes in `clear` are unauthenticated and must not leave this method.
    if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(clear.data()), &n,
                          bytes(ciphertext), static_cast<int>(ciphertext.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(clear.data()) + n, &tail) != 1) {
        return std::nullopt;  // wrong key, other entropy or damaged blob
    }
    clear.resize(static_cast<std::size_t>(n + tail));
    return clear;
}

namespace detail {

std::string encode_base64(std::string_view bytes) {
    if (bytes.empty()) return {};
    // Keeps the encoded length, four characters for every three bytes, within the int that
    // EVP_EncodeBlock returns.
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() / 4 * 3)) return {};
    // Rounds up to whole groups: 4 bytes give 8 characters. EVP_EncodeBlock also writes a
    // terminating NUL, which lands on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

std::optional<std::string> decode_clean_base64(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as bytes: take them off again.
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    // "TQ==" decodes to n = 3 with two padding characters, which leaves 1 byte.
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

// Steps through the text one code point at a time; utf8proc_iterate returns the bytes it consumed,
// or a negative value for an invalid or truncated sequence. Empty text is valid.
bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        const auto n = utf8proc_iterate(p, left, &cp);
        if (n <= 0 || cp < 0) return false;
        p += n;
        left -= n;
    }
    return true;
}

std::optional<std::string> protect_for_user(std::string_view data,
                                            std::optional<std::string_view> description,
                                            std::optional<std::string_view> entropy, std::string& failure) {
    return UserKeyProtector(UserKeyProtector::default_key_file()).protect(data, description, entropy, &failure);
}

std::optional<std::string> unprotect_for_user(std::string_view blob,
                                              std::optional<std::string_view> entropy) {
    return UserKeyProtector(UserKeyProtector::default_key_file()).unprotect(blob, entropy);
}

}  // namespace detail
}  // namespace nerio

/*
 * Computes digests through CNG. The constructor lowercases the name, maps it to a CNG identifier,
 * takes the provider opened for it and creates a hash, which update feeds and hex_final finishes.
 * Providers are shared across the process and stay open, while the hash handle belongs to one
 * object and goes with it. A failed open, create, feed or finish becomes a NerioError carrying the
 * status code.
 */
#include <windows.h>
// After windows.h, which defines the types they use.
#include <bcrypt.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <vector>

#include "util/base/error.h"
#include "util/platform/digest.h"

namespace nerio {
namespace {

// An NTSTATUS is a signed long, negative for errors, so it is cast to suit %lx: a failure reads
// "BCryptHashData failed (0xc0000008)". The ten characters and the terminator fit the buffer.
std::string status_text(const char* what, NTSTATUS status) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
    return std::string(what) + " failed (" + code + ")";
}

// The provider of an algorithm, opened once for the process: hashes made from it may be used
// on any thread.
BCRYPT_ALG_HANDLE provider(LPCWSTR id, const std::string& name) {
    struct Provider {
        LPCWSTR id;
        BCRYPT_ALG_HANDLE handle = nullptr;
        NTSTATUS status = 0;
    };
    static Provider providers[] = {{BCRYPT_SHA256_ALGORITHM},
                                   {BCRYPT_SHA1_ALGORITHM},
                                   {BCRYPT_SHA384_ALGORITHM},
                                   {BCRYPT_SHA512_ALGORITHM},
                                   {BCRYPT_MD5_ALGORITHM}};
    // The initialiser of a local static runs once while other threads wait, so the table is filled
    // before the loop below reads it. A failed open is kept in its own entry and reported only
    // when that algorithm is asked for: a missing MD5 provider does not stop SHA-256.
    static const bool opened = [] {
        for (auto& p : providers)
            p.status = BCryptOpenAlgorithmProvider(&p.handle, p.id, nullptr, 0);
        return true;
    }();
    (void)opened;
    for (const auto& p : providers) {
        if (p.id != id) continue;
        if (!BCRYPT_SUCCESS(p.status))
            throw NerioError(status_text(("opening the " + name + " provider").c_str(), p.status));
        return p.handle;
    }
    throw NerioError("unknown digest algorithm \"" + name + "\"");
}

}  // namespace

struct Digest::Impl {
    BCRYPT_HASH_HANDLE hash = nullptr;
    DWORD length = 0;
    ~Impl() {
        if (hash != nullptr) BCryptDestroyHash(hash);
    }
};

Digest::Digest(std::string_view algorithm) : impl_(std::make_unique<Impl>()) {
    std::string name(algorithm);
    // The unsigned char parameter matters: a negative char passed to tolower is undefined
    // behaviour.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    LPCWSTR id = nullptr;
    if (name == "sha256") id = BCRYPT_SHA256_ALGORITHM;
    if (name == "sha1") id = BCRYPT_SHA1_ALGORITHM;
    if (name == "sha384") id = BCRYPT_SHA384_ALGORITHM;
    if (name == "sha512") id = BCRYPT_SHA512_ALGORITHM;
    if (name == "md5") id = BCRYPT_MD5_ALGORITHM;
    if (id == nullptr)
        throw NerioError("unknown digest algorithm \"" + std::string(algorithm) + "\"");
    const BCRYPT_ALG_HANDLE alg = provider(id, name);
    ULONG got = 0;
    NTSTATUS status =
        BCryptGetProperty(alg, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&impl_->length),
                          sizeof impl_->length, &got, 0);
    if (!BCRYPT_SUCCESS(status)) throw NerioError(status_text("BCryptGetProperty", status));
    // The hash object's memory is left to CNG (Windows 7 and later).
    status = BCryptCreateHash(alg, &impl_->hash, nullptr, 0, nullptr, 0, 0);
    if (!BCRYPT_SUCCESS(status)) throw NerioError(status_text("BCryptCreateHash", status));
}

Digest::~Digest() = default;

void Digest::update(const void* bytes, std::size_t size) {
    auto* at = static_cast<const unsigned char*>(bytes);
    while (size > 0) {
        // BCryptHashData takes a 32-bit length, so a larger buffer goes in pieces: 5 GiB is fed as
        // 4294967295 bytes, then 1073741825. A size of zero makes no call.
        const ULONG n = static_cast<ULONG>(std::min<std::size_t>(size, ULONG_MAX));
        const NTSTATUS status = BCryptHashData(impl_->hash, const_cast<PUCHAR>(at), n, 0);
        if (!BCRYPT_SUCCESS(status)) throw NerioError(status_text("BCryptHashData", status));
        at += n;
        size -= n;
    }
}

std::string Digest::hex_final() {
    std::vector<unsigned char> digest(impl_->length);
    const NTSTATUS status = BCryptFinishHash(impl_->hash, digest.data(), impl_->length, 0);
    if (!BCRYPT_SUCCESS(status)) throw NerioError(status_text("BCryptFinishHash", status));
    return detail::to_hex(digest.data(), digest.size());
}

}  // namespace nerio

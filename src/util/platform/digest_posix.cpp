/*
 * Feeds bytes to an OpenSSL digest context and returns the result as lowercase hex. The
 * constructor picks the algorithm and starts the context, update adds bytes in call order, and
 * hex_final ends it. Nothing starts the context again, so one object gives one digest.
 */
#include <openssl/evp.h>

#include "util/base/error.h"
#include "util/platform/digest.h"

namespace nerio {

struct Digest::Impl {
    EVP_MD_CTX* ctx = nullptr;
    EVP_MD* fetched = nullptr;  // for an algorithm other than SHA-256
    // Runs also when the Digest constructor throws, since impl_ is already built by then. Both
    // free functions accept null, so an object that got only halfway is released without checks.
    ~Impl() {
        EVP_MD_CTX_free(ctx);
        EVP_MD_free(fetched);
    }
};

Digest::Digest(std::string_view algorithm) : impl_(std::make_unique<Impl>()) {
    // SHA-256, the common case, is fetched from the provider once for the process.
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    const EVP_MD* algo = nullptr;
    if (algorithm == "sha256" || algorithm == "SHA256") {
        algo = sha256;
    } else {
        impl_->fetched = EVP_MD_fetch(nullptr, std::string(algorithm).c_str(), nullptr);
        algo = impl_->fetched;
    }
    if (algo == nullptr)
        throw NerioError("unknown digest algorithm \"" + std::string(algorithm) + "\"");
    impl_->ctx = EVP_MD_CTX_new();
    if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, algo, nullptr) != 1) {
        throw NerioError("cannot start a digest");
    }
}

Digest::~Digest() = default;

void Digest::update(const void* bytes, std::size_t size) {
    if (size > 0 && EVP_DigestUpdate(impl_->ctx, bytes, size) != 1)
        throw NerioError("digest failed");
}

std::string Digest::hex_final() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(impl_->ctx, digest, &size) != 1) throw NerioError("digest failed");
    return detail::to_hex(digest, size);
}

}  // namespace nerio

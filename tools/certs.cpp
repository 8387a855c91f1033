/*
 * Builds the set of P-256 keys and X.509 certificates with libcrypto and puts it on disk as one
 * finished folder. ensure_certificates runs it all: for each entry it makes a key, has make_cert
 * fill in and sign a certificate, and writes both as PEM. A CA comes before the certificates it
 * signs, because they take its name, key identifier and signature from it. Everything goes to a
 * staging folder first, and one rename makes it visible. Failures of the checked libcrypto calls
 * surface as std::runtime_error through check.
 */
#include "certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

namespace nerio::testing {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("certificate generation failed: ") + what);
}

Key make_key() {
    Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    check(key != nullptr, "EC key");
    return key;
}

// The context gives OpenSSL both certificates, since values such as "hash" and "keyid" are
// computed from their keys. X509_add_ext stores a copy, so the extension made here is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// not_before/not_after in days from now.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool is_ca,
               const char* alt_names, long not_before_days, long not_after_days) {
    Cert cert(X509_new(), &X509_free);
    check(cert != nullptr, "X509_new");
    // Versions count from zero: 2 means X.509 v3, the version that has extensions.
    X509_set_version(cert.get(), 2);
    static std::mt19937_64 serials{std::random_device{}()};
    // Dropping two bits leaves at most 2^62 - 1, so the serial stays positive as int64_t. Random
    // serials keep certificates of one issuer apart.
    ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()),
                           static_cast<int64_t>(serials() >> 2));
    // Days become seconds: -30 gives -2592000, a start thirty days ago. Starting at -1 rather than
    // 0 also leaves room for a clock that runs a little behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before_days * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after_days * 86400L);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // Without an issuer the certificate signs itself. Its subject must be filled in before this
    // point, because the issuer name is copied from it.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (is_ca) {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        // Needs the public key set above. The "keyid" of a certificate signed later is taken from
        // this identifier in its issuer.
        add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_ext(cert.get(), signer, NID_subject_alt_name, alt_names);
        add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
    }
    // Signing comes last because the signature covers every field and extension. X509_sign returns
    // the signature's length, or 0 on failure.
    check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
    return cert;
}

// Writes the certificate when there is one, otherwise the key, unencrypted. The file is closed
// before the result is checked, so a failed write leaks no handle.
void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "wb");
    check(f != nullptr, "open for writing");
    const bool ok = cert ? PEM_write_X509(f, cert) == 1
                         : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(f);
    check(ok, "PEM write");
    // Certificates are read by every user that runs the local build (a test runs it as nobody);
    // private keys by their owner only.
    std::filesystem::permissions(path, cert ? std::filesystem::perms(0644) : std::filesystem::perms(0600));
}

void write_pair(const std::filesystem::path& dir, const std::string& stem, X509* cert, EVP_PKEY* key) {
    write_pem(dir / (stem + ".pem"), cert, nullptr);
    write_pem(dir / (stem + ".key"), nullptr, key);
}

}  // namespace

namespace {

// The folder lies where every user can reach it (the system's temporary folder): it must be
// ours and closed to others' writes, or another user could make the local build trust a CA of
// theirs.
void check_owned(const std::filesystem::path& dir) {
    // lstat looks at a symbolic link itself, so a link to a folder is refused. A missing folder
    // passes, as it is made later. Mask 022 is write access for group and others: 0755 passes,
    // 0775 does not.
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) return;
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 022) != 0) {
        throw std::runtime_error(dir.string() + " is not a certificate folder of this user");
    }
}

}  // namespace

void ensure_certificates(const std::filesystem::path& dir) {
    check_owned(dir);
    // ca.pem stands for the whole set, because the rename brings all files at once.
    if (std::filesystem::exists(dir / "ca.pem")) return;
    std::filesystem::create_directories(dir.parent_path());
    // Made in a folder of its own, then renamed into place: a racing process either wins the
    // rename or finds the finished set.
    const auto staging = dir.parent_path() / (dir.filename().string() + ".tmp." + std::to_string(::getpid()));
    // The staging folder is a sibling of the target, so the rename stays within one file system.
    // Leftovers under the same process id are cleared first.
    std::filesystem::remove_all(staging);
    std::filesystem::create_directories(staging);
    std::filesystem::permissions(staging, std::filesystem::perms(0755));

    const char* local_names = "IP:127.0.0.1,DNS:localhost";
    auto ca_key = make_key();
    auto ca = make_cert(ca_key.get(), "Nerio Local Test CA", nullptr, nullptr, true, nullptr, -1, 3650);
    write_pair(staging, "ca", ca.get(), ca_key.get());

    auto server_key = make_key();
    auto server = make_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false, local_names, -1, 3650);
    write_pair(staging, "server", server.get(), server_key.get());

    // Valid from thirty days ago until yesterday and otherwise like the server's, so only the date
    // can make a client refuse it.
    auto expired_key = make_key();
    auto expired = make_cert(expired_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false, local_names, -30, -1);
    write_pair(staging, "expired", expired.get(), expired_key.get());

    auto wrong_key = make_key();
    auto wrong = make_cert(wrong_key.get(), "wrong.example", ca.get(), ca_key.get(), false,
                           "DNS:wrong.example", -1, 3650);
    write_pair(staging, "wronghost", wrong.get(), wrong_key.get());

    // This CA's own certificate and key are never written; only the pair it signed is.
    auto other_ca_key = make_key();
    auto other_ca = make_cert(other_ca_key.get(), "Untrusted CA", nullptr, nullptr, true, nullptr, -1, 3650);
    auto untrusted_key = make_key();
    auto untrusted = make_cert(untrusted_key.get(), "127.0.0.1", other_ca.get(), other_ca_key.get(), false,
                               local_names, -1, 3650);
    write_pair(staging, "untrusted", untrusted.get(), untrusted_key.get());

    std::error_code ec;
    std::filesystem::rename(staging, dir, ec);
    // Renaming onto a filled folder fails. If another process has placed its set meanwhile, that
    // one is used and ours is dropped; otherwise the error is real.
    if (ec) {
        std::filesystem::remove_all(staging);
        if (!std::filesystem::exists(dir / "ca.pem")) {
            throw std::runtime_error("cannot place the certificates in " + dir.string() + ": " + ec.message());
        }
    }
}

}  // namespace nerio::testing

#pragma once
// Test certificates for the local release service, made with libcrypto at test time.
//
// In `dir`: ca.pem / ca.key (the local CA that the test build trusts), server.pem / server.key
// (127.0.0.1 and localhost, signed by it), expired.pem / expired.key (same names, validity
// ended yesterday), wronghost.pem / wronghost.key (only "wrong.example"), and untrusted.pem /
// untrusted.key (127.0.0.1, signed by a CA nobody trusts).

#include <filesystem>

namespace nerio::testing {

// Makes the set when `dir`/ca.pem is missing; safe when several processes call it at once.
// Throws std::runtime_error.
void ensure_certificates(const std::filesystem::path& dir);

}  // namespace nerio::testing

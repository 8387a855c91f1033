/*
 * Implements the codec backend on Windows with DPAPI for the protection and the CryptoAPI string
 * functions for Base64. No key is handled here, since Windows ties the blob to the user's own
 * credentials. Inputs are passed as borrowed views, while output blobs are allocated by the system
 * and go through take, which copies and frees them.
 */
#include <windows.h>
#include <dpapi.h>
#include <wincrypt.h>

#include <string>

#include "encryption/codec_backend.h"

namespace nerio::detail {
namespace {

// Asks for the length first, then converts. Without the strict flag, invalid UTF-8 is not rejected
// here.
std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    }
    return out;
}

// Borrows the bytes without copying, so they must outlive the blob. The const_cast is there
// because DATA_BLOB has only a non-const pointer; the calls here use such blobs as input.
DATA_BLOB blob_of(std::string_view bytes) {
    DATA_BLOB blob;
    blob.cbData = static_cast<DWORD>(bytes.size());
    blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
    return blob;
}

// DPAPI allocates the output with LocalAlloc, so it must be released with LocalFree, once per
// successful call.
std::string take(DATA_BLOB& out) {
    std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return bytes;
}

}  // namespace

std::string encode_base64(std::string_view bytes) {
    if (bytes.empty()) return {};
    DWORD size = 0;
    const auto* data = reinterpret_cast<const BYTE*>(bytes.data());
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    if (!CryptBinaryToStringA(data, static_cast<DWORD>(bytes.size()), flags, nullptr, &size)) return {};
    std::string out(size, '\0');
    if (!CryptBinaryToStringA(data, static_cast<DWORD>(bytes.size()), flags, out.data(), &size)) return {};
    // The sizing call counts the terminating NUL, the converting call does not; the resize drops
    // the difference.
    out.resize(size);
    while (!out.empty() && (out.back() == '\0' || out.back() == '\r' || out.back() == '\n')) out.pop_back();
    return out;
}

std::optional<std::string> decode_clean_base64(std::string_view text) {
    DWORD size = 0;
    if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, nullptr, &size,
                              nullptr, nullptr)) {
        return std::nullopt;
    }
    std::string out(size, '\0');
    if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                              reinterpret_cast<BYTE*>(out.data()), &size, nullptr, nullptr)) {
        return std::nullopt;
    }
    out.resize(size);
    return out;
}

bool is_valid_utf8(std::string_view text) {
    // MultiByteToWideChar fails for a length of 0, which would make empty text look invalid.
    if (text.empty()) return true;
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0) > 0;
}

std::optional<std::string> protect_for_user(std::string_view data,
                                            std::optional<std::string_view> description,
                                            std::optional<std::string_view> entropy, std::string& failure) {
    DATA_BLOB in = blob_of(data);
    DATA_BLOB extra{};
    // Entropy that is present but empty is still passed, as a blob of length 0; only an absent one
    // becomes a null pointer.
    if (entropy) extra = blob_of(*entropy);
    const std::wstring desc = description ? widen(*description) : std::wstring();
    DATA_BLOB out{};
    if (!CryptProtectData(&in, description ? desc.c_str() : nullptr, entropy ? &extra : nullptr,
                          nullptr, nullptr, 0, &out)) {
        failure = "CryptProtectData 失败 (错误 " + std::to_string(GetLastError()) + ")";
        return std::nullopt;
    }
    return take(out);
}

std::optional<std::string> unprotect_for_user(std::string_view blob,
                                              std::optional<std::string_view> entropy) {
    DATA_BLOB in = blob_of(blob);
    DATA_BLOB extra{};
    if (entropy) extra = blob_of(*entropy);
    DATA_BLOB out{};
    // The null second argument means the stored description is not asked for, so there is no
    // string to free.
    if (!CryptUnprotectData(&in, nullptr, entropy ? &extra : nullptr, nullptr, nullptr, 0, &out)) {
        return std::nullopt;
    }
    return take(out);
}

}  // namespace nerio::detail

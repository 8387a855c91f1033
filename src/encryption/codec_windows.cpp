#include <windows.h>
#include <dpapi.h>

#include <string>

#include "encryption/codec_backend.h"

namespace nerio::detail {
namespace {

std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    }
    return out;
}

DATA_BLOB blob_of(std::string_view bytes) {
    DATA_BLOB blob;
    blob.cbData = static_cast<DWORD>(bytes.size());
    blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
    return blob;
}

std::string take(DATA_BLOB& out) {
    std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return bytes;
}

}  // namespace

std::optional<std::string> protect_for_user(std::string_view data,
                                            std::optional<std::string_view> description,
                                            std::optional<std::string_view> entropy) {
    DATA_BLOB in = blob_of(data);
    DATA_BLOB extra{};
    if (entropy) extra = blob_of(*entropy);
    const std::wstring desc = description ? widen(*description) : std::wstring();
    DATA_BLOB out{};
    if (!CryptProtectData(&in, description ? desc.c_str() : nullptr, entropy ? &extra : nullptr,
                          nullptr, nullptr, 0, &out)) {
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
    if (!CryptUnprotectData(&in, nullptr, entropy ? &extra : nullptr, nullptr, nullptr, 0, &out)) {
        return std::nullopt;
    }
    return take(out);
}

}  // namespace nerio::detail

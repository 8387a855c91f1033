/*
 * Looks the name up in a fixed table of code pages, widens the body to UTF-16 and narrows that to
 * UTF-8. Both system conversions run twice, first to measure and then to fill, and refuse invalid
 * input instead of substituting characters.
 */
#include <windows.h>

#include <array>
#include <utility>

#include "util/platform/charset.h"

namespace nerio {
namespace {

// The character sets a Chinese-speaking service or mirror may name, with their code pages.
constexpr std::array<std::pair<std::string_view, UINT>, 17> kCodePages{{
    {"gbk", 936},
    {"gb2312", 936},
    {"cp936", 936},
    {"gb18030", 54936},
    {"big5", 950},
    {"shift_jis", 932},
    {"euc-jp", 20932},
    {"euc-kr", 51949},
    {"iso-8859-1", 28591},
    {"latin1", 28591},
    {"windows-1252", 1252},
    {"us-ascii", 20127},
    {"ascii", 20127},
    {"utf-16", 1200},
    {"utf-16le", 1200},
    {"utf-16be", 1201},
    {"windows-1251", 1251},
}};

}  // namespace

CharsetConversion charset_to_utf8(std::string_view body, const std::string& charset) {
    UINT code_page = 0;
    for (const auto& [name, page] : kCodePages) {
        // The match is exact, so a name in upper case stays unknown.
        if (name == charset) code_page = page;
    }
    if (code_page == 0) return {};
    // Answered early because the system conversions return 0 for empty input, which below means
    // failure.
    if (body.empty()) return {true, std::string()};
    std::wstring wide;
    // MultiByteToWideChar does not serve these two code pages in native programs, so the units are
    // joined by hand. Bytes 2D 4E under 1200 and 4E 2D under 1201 both give 0x4E2D.
    if (code_page == 1200 || code_page == 1201) {
        // An odd byte count leaves half a unit, so the text is invalid.
        if (body.size() % 2 != 0) return {true, std::nullopt};
        for (std::size_t i = 0; i < body.size(); i += 2) {
            const auto a = static_cast<unsigned char>(body[i]);
            const auto b = static_cast<unsigned char>(body[i + 1]);
            wide.push_back(static_cast<wchar_t>(code_page == 1200 ? (b << 8 | a) : (a << 8 | b)));
        }
    } else {
        const int n = ::MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, body.data(),
                                            static_cast<int>(body.size()), nullptr, 0);
        if (n <= 0) return {true, std::nullopt};
        wide.resize(static_cast<std::size_t>(n));
        ::MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, body.data(),
                              static_cast<int>(body.size()), wide.data(), n);
    }
    const int m =
        ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(),
                              static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    // An unpaired surrogate from the hand-joined units is caught here, as the flag makes the call
    // return 0.
    if (m <= 0) return {true, std::nullopt};
    std::string out(static_cast<std::size_t>(m), '\0');
    ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()),
                          out.data(), m, nullptr, nullptr);
    return {true, std::move(out)};
}

}  // namespace nerio

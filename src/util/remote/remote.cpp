/*
 * Fetches JSON documents over HTTP and turns the update service's reply into plain structs.
 * get_remote_version() builds the query with version_url(), passes it to get() and reads the
 * parsed object member by member. get() runs one request through a DocumentSink, which checks the
 * media type when the head arrives, gathers the body, and converts and parses it only after
 * http_get() has returned. Error texts quote the address after redact_url(), because the query
 * holds the CDK.
 */
#include "util/remote/remote.h"

#include <utf8proc.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "settings/settings.h"
#include "util/platform/charset.h"
#include "util/base/error.h"
#include "util/remote/http.h"
#include "util/remote/local_version.h"
#include "util/base/url.h"

namespace nerio {
namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for bytes above 0x7F.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

struct MediaType {
    std::string essence;  // type/subtype, lower case
    std::string charset;  // lower case; empty when not named
};

// Splits at semicolons and looks only for charset among the parameters: application/json;
// Charset="UTF-8" gives the essence application/json and the charset utf-8. If charset is named
// twice, the last one wins.
MediaType parse_media_type(std::string_view value) {
    MediaType out;
    const auto semicolon = value.find(';');
    out.essence = lower(trim(value.substr(0, semicolon)));
    std::string_view params = semicolon == std::string_view::npos ? "" : value.substr(semicolon + 1);
    while (!params.empty()) {
        const auto next = params.find(';');
        const auto param = trim(params.substr(0, next));
        const auto eq = param.find('=');
        if (eq != std::string_view::npos && lower(trim(param.substr(0, eq))) == "charset") {
            auto v = trim(param.substr(eq + 1));
            // The size check keeps one lone quote from counting as both the opening and the
            // closing one.
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            out.charset = lower(v);
        }
        if (next == std::string_view::npos) break;
        params.remove_prefix(next + 1);
    }
    return out;
}

bool is_json_media_type(std::string_view essence) {
    if (essence == "application/json") return true;
    const auto slash = essence.find('/');
    // The length test makes sure that +json lies wholly after the slash.
    return slash != std::string_view::npos && slash > 0 && essence.size() > slash + 5 &&
           essence.substr(essence.size() - 5) == "+json";
}

// Takes the body by value so that the usual case, no charset or UTF-8, hands it back without a
// conversion.
std::string to_utf8(std::string body, const std::string& charset, const std::string& shown_url) {
    if (charset.empty() || charset == "utf-8" || charset == "utf8") return body;
    auto converted = charset_to_utf8(body, charset);
    // An unknown character set and bytes that do not fit a known one get different messages, but
    // both count as a bad reply.
    if (!converted.known) {
        throw NerioError("unknown character set \"" + charset + "\" (" + shown_url + ")",
                         Failure{Failure::Kind::bad_reply});
    }
    if (!converted.text) {
        throw NerioError("the response is not valid " + charset + " text (" + shown_url + ")",
                         Failure{Failure::Kind::bad_reply});
    }
    return std::move(*converted.text);
}

// Collects a JSON document's body after checking its media type.
class DocumentSink final : public HttpSink {
public:
    explicit DocumentSink(std::string shown_url) : shown_url_(std::move(shown_url)) {}

    // Refuses a wrong media type here, so an HTML page sent in place of the document is reported
    // as such and not as a JSON error. A missing header fails too and is shown as none.
    bool on_head(const HttpResponseHead& head) override {
        const auto content_type = head.header("content-type");
        media_ = parse_media_type(content_type.value_or(""));
        if (!content_type || !is_json_media_type(media_.essence)) {
            throw NerioError("the response is not JSON (media type \"" +
                                 one_line(content_type.value_or("none")) + "\") (" + shown_url_ +
                                 ")",
                             Failure{Failure::Kind::bad_reply});
        }
        return true;
    }
    bool on_body(std::string_view bytes) override {
        body_.append(bytes);
        return true;
    }

    // Call once, after the transfer: it moves body_ out and relies on the charset that on_head()
    // stored in media_.
    Json document() {
        std::string text = to_utf8(std::move(body_), media_.charset, shown_url_);
        // A blank body becomes null instead of a parse error; get_remote_version() then rejects it
        // as not an object.
        if (text.find_first_not_of(" \t\r\n\v\f") == std::string::npos) return Json(nullptr);
        try {
            return parse_json_text(text);
        } catch (const NerioError& ex) {
            // Thrown anew to add the address, which the parser is not given, and to mark the
            // failure as a bad reply.
            throw NerioError(std::string(ex.what()) + " (" + shown_url_ + ")",
                             Failure{Failure::Kind::bad_reply});
        }
    }

private:
    std::string shown_url_;
    MediaType media_;
    std::string body_;
};

// A missing member and one of another type look the same to the caller: both give an empty string.
// Nothing is converted, so the number 5 does not become a text.
std::string text_member(const Json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Gives 0 also when json_to_int64() yields no value, so a caller cannot tell that from a real 0.
long long int_member(const Json& object, const char* name) {
    const auto it = object.find(name);
    return it == object.end() ? 0 : json_to_int64(*it).value_or(0);
}

}  // namespace

VersionResponseData VersionResponseData::from_json(const Json& value) {
    VersionResponseData data;
    // Arrays, strings and numbers give the defaults here just as null does; get_remote_version()
    // refuses them before the call.
    if (!value.is_object()) return data;
    data.version_name = text_member(value, "version_name");
    data.version_number = int_member(value, "version_number");
    data.url = text_member(value, "url");
    data.sha256 = text_member(value, "sha256");
    data.channel = text_member(value, "channel");
    data.os = text_member(value, "os");
    data.arch = text_member(value, "arch");
    data.update_type = text_member(value, "update_type");
    data.filesize = int_member(value, "filesize");
    data.cdk_expired_time = int_member(value, "cdk_expired_time");
    data.release_note = text_member(value, "release_note");
    return data;
}

// Walks the text one code point at a time. The quote is chosen first, because only the chosen kind
// needs a backslash: it's becomes "it's", while a text with both kinds goes in single quotes with
// its own single quotes escaped.
std::string quoted_text(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out(1, quote);
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto left = static_cast<utf8proc_ssize_t>(text.size());
    // The longest escape is a backslash, U and eight digits: 10 characters and the terminating
    // null.
    char escape[16];
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        auto n = utf8proc_iterate(p, left, &cp);
        // Only one byte is skipped, so decoding takes up again at the next byte and a valid
        // character after a bad one still shows.
        if (n <= 0) {  // not UTF-8: show the byte
            std::snprintf(escape, sizeof escape, "\\x%02x", *p);
            out += escape;
            ++p;
            --left;
            continue;
        }
        if (cp == '\\' || cp == quote) {
            out.push_back('\\');
            out.push_back(static_cast<char>(cp));
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else {
            const auto category = utf8proc_category(cp);
            // The plain space is the only separator kept as it is; a no-break space, U+00A0, shows
            // as \xa0.
            const bool printable =
                cp == ' ' ||
                !(category == UTF8PROC_CATEGORY_CC || category == UTF8PROC_CATEGORY_CF ||
                  category == UTF8PROC_CATEGORY_CS || category == UTF8PROC_CATEGORY_CO ||
                  category == UTF8PROC_CATEGORY_CN || category == UTF8PROC_CATEGORY_ZL ||
                  category == UTF8PROC_CATEGORY_ZP || category == UTF8PROC_CATEGORY_ZS);
            if (printable) {
                out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
            } else {
                if (cp < 0x100) {
                    std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(cp));
                } else if (cp < 0x10000) {
                    std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(cp));
                } else {
                    std::snprintf(escape, sizeof escape, "\\U%08x", static_cast<unsigned>(cp));
                }
                out += escape;
            }
        }
        p += n;
        left -= n;
    }
    out.push_back(quote);
    return out;
}

std::string VersionResponseData::to_string() const {
    return "VersionResponseData(version_name=" + quoted_text(version_name) +
           ", version_number=" + std::to_string(version_number) + ", url=" + quoted_text(url) +
           ", sha256=" + quoted_text(sha256) + ", channel=" + quoted_text(channel) +
           ", os=" + quoted_text(os) + ", arch=" + quoted_text(arch) +
           ", update_type=" + quoted_text(update_type) + ", filesize=" + std::to_string(filesize) +
           ", cdk_expired_time=" + std::to_string(cdk_expired_time) +
           ", release_note=" + quoted_text(release_note) + ")";
}

// The sink gets the redacted address for its messages, while the request keeps the full one.
Json get(std::string_view url, std::chrono::seconds timeout) {
    HttpRequest request;
    request.url = std::string(url);
    request.total_timeout = timeout;
    request.max_body_bytes = MAX_DOCUMENT_BYTES;
    request.https_redirects_only = true;
    DocumentSink sink(redact_url(url));
    http_get(request, sink);
    return sink.document();
}

// Each value is encoded before it goes into the template, so an ampersand inside a value cannot
// start another query parameter.
std::string version_url(std::string_view version, std::string_view cdk, std::string_view channel) {
    std::string url = fill_template(VERSION_URL, "version", percent_encode(version));
    url = fill_template(url, "cdk", percent_encode(cdk));
    return fill_template(url, "channel", percent_encode(channel));
}

VersionResponseBody get_remote_version() {
    const std::string version = get_local_version();
    const std::string cdk = get_mirrorchyan_cdk();
    const std::string channel = get_channel();
    const std::string url = version_url(version, cdk, channel);
    const Json reply = get(url);
    if (!reply.is_object()) {
        throw NerioError(
            "the update service's reply is not a JSON object (" + redact_url(url) + ")",
            Failure{Failure::Kind::bad_reply});
    }
    VersionResponseBody body;
    // A reply without a code reads as code 0.
    body.code = int_member(reply, "code");
    body.msg = text_member(reply, "msg");
    const auto data = reply.find("data");
    // Absent and null both pass and leave body.data at its defaults; a list or a plain value is an
    // error.
    if (data != reply.end() && !data->is_null() && !data->is_object()) {
        throw NerioError("the update service's \"data\" is neither an object nor null (" +
                         redact_url(url) + ")");
    }
    if (data != reply.end()) body.data = VersionResponseData::from_json(*data);
    return body;
}

std::string resource_file_url(std::string_view filename) {
    return fill_template(RESOURCE_FILE_URL, "filename", percent_encode_path(filename));
}

}  // namespace nerio

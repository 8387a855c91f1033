/*
 * Finds the Failure behind an exception, picks the user's words for it and joins them with the
 * technical detail. failure_of feeds failure_cause, which uses the kind to choose the table that
 * reads the code, or answers directly for kinds that need no code. describe_failure then adds the
 * detail, after redacting its http and https addresses, and folds the result into one line.
 * describe_sources takes the same path once per source. An empty cause is the signal that the
 * detail stands alone. Nothing here keeps state between calls.
 */
#include "util/base/failure_cause.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "util/base/url.h"

namespace nerio {
namespace {

// The same number means different things in the four tables, so the caller must choose by kind: 7
// is CURLE_COULDNT_CONNECT here. Codes without a case of their own end in the general network
// error, so the result is never empty.
std::string_view transport_cause(long code) {
    switch (static_cast<CURLcode>(code)) {
        case CURLE_UNSUPPORTED_PROTOCOL:
            return "不支持的地址协议";
        case CURLE_URL_MALFORMAT:
            return "地址格式无效";
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "无法解析代理服务器的域名";
        case CURLE_COULDNT_RESOLVE_HOST:
            return "无法解析服务器域名";
        case CURLE_COULDNT_CONNECT:
            return "无法连接服务器";
        case CURLE_WEIRD_SERVER_REPLY:
            return "服务器的响应无法识别";
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return "HTTP/2 连接出错";
        case CURLE_PARTIAL_FILE:
            return "传输中断，文件未下载完整";
        case CURLE_WRITE_ERROR:
            return "写入文件失败";
        case CURLE_READ_ERROR:
            return "读取文件失败";
        case CURLE_OUT_OF_MEMORY:
            return "内存不足";
        case CURLE_OPERATION_TIMEDOUT:
            return "连接超时";
        case CURLE_RANGE_ERROR:
            return "服务器不支持断点续传";
        case CURLE_SSL_CONNECT_ERROR:
            return "TLS 安全连接握手失败";
        case CURLE_TOO_MANY_REDIRECTS:
            return "重定向次数过多";
        case CURLE_GOT_NOTHING:
            return "服务器未返回任何数据";
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CLIENTCERT:
            return "本机的安全连接设置有误";
        case CURLE_SEND_ERROR:
            return "发送数据失败，连接已断开";
        case CURLE_RECV_ERROR:
            return "接收数据失败，连接已断开";
        case CURLE_SSL_CIPHER:
            return "无法与服务器协商加密方式";
        case CURLE_PEER_FAILED_VERIFICATION:
            return "服务器证书无效";
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
            return "无法读取证书文件";
        case CURLE_SSL_ISSUER_ERROR:
            return "服务器证书的签发者无效";
        case CURLE_SSL_SHUTDOWN_FAILED:
            return "安全连接异常关闭";
        case CURLE_BAD_CONTENT_ENCODING:
            return "无法解码服务器压缩的内容";
        case CURLE_FILESIZE_EXCEEDED:
            return "文件超过大小上限";
        case CURLE_USE_SSL_FAILED:
            return "服务器不支持安全连接";
        case CURLE_LOGIN_DENIED:
            return "服务器拒绝登录";
        case CURLE_AGAIN:
        case CURLE_UNRECOVERABLE_POLL:
            return "网络读写出错";
        case CURLE_PROXY:
            return "代理服务器握手失败";
        default:
            return "网络错误";
    }
}

// Exact statuses win over the ranges in the default branch: 404 has its own words, while 418 gets
// the general 4xx text and 520 the general 5xx text.
std::string_view status_meaning(long status) {
    switch (status) {
        case 400:
            return "请求无效";
        case 401:
            return "需要身份验证";
        case 403:
            return "拒绝访问";
        case 404:
            return "文件不存在";
        case 405:
            return "不支持此请求";
        case 407:
            return "代理需要身份验证";
        case 408:
            return "请求超时";
        case 410:
            return "文件已被删除";
        case 413:
            return "请求过大";
        case 416:
            return "请求的文件范围无效";
        case 429:
            return "请求过于频繁";
        case 451:
            return "因法律原因不可用";
        case 500:
            return "服务器内部错误";
        case 501:
            return "服务器不支持此请求";
        case 502:
            return "网关错误";
        case 503:
            return "服务暂时不可用";
        case 504:
            return "网关超时";
        default:
            // The tests must run from high to low, because each checks only a lower bound: with
            // 300 first, 520 would be called an unfinished redirect. What remains, such as 204, is
            // an answer that brought no file.
            if (status >= 500) return "服务器出错";
            if (status >= 400) return "请求被拒绝";
            if (status >= 300) return "重定向未完成";
            return "不是文件";
    }
}

std::string_view errno_cause(long code) {
    switch (code) {
        case ENOENT:
            return "文件或文件夹不存在";
        case EACCES:
        case EPERM:
            return "没有访问权限";
        case EISDIR:
            return "这是文件夹，不是文件";
        case ENOTDIR:
            return "路径中有一项不是文件夹";
        case ENOSPC:
            return "磁盘空间不足";
#ifdef EDQUOT
        // Guarded because not every platform's errno header defines EDQUOT; the same holds for
        // ETXTBSY below.
        case EDQUOT:
            return "超出磁盘配额";
#endif
        case EROFS:
            return "磁盘为只读";
        case EEXIST:
            return "文件已存在";
        // Shares the text of ETXTBSY where that exists; otherwise this label alone leads to the
        // return.
        case EBUSY:
#ifdef ETXTBSY
        case ETXTBSY:
#endif
            return "文件正被占用";
        case EIO:
            return "磁盘读写错误";
        case ENAMETOOLONG:
            return "路径过长";
        case EMFILE:
        case ENFILE:
            return "打开的文件过多";
        case ELOOP:
            return "符号链接层数过多";
        case EXDEV:
            return "不在同一磁盘上";
        case EFBIG:
            return "文件过大";
        case ENOTEMPTY:
            return "文件夹不为空";
        default:
            return "文件操作失败";
    }
}

// Windows system error codes (winerror.h), by number: this table is read on every platform.
std::string_view windows_cause(long code) {
    switch (code) {
        case 2:  // ERROR_FILE_NOT_FOUND
        case 3:  // ERROR_PATH_NOT_FOUND
            return "文件或文件夹不存在";
        case 5:
            return "没有访问权限";  // ERROR_ACCESS_DENIED
        case 19:
            return "磁盘为只读";  // ERROR_WRITE_PROTECT
        case 32:                  // ERROR_SHARING_VIOLATION
        case 33:                  // ERROR_LOCK_VIOLATION
            return "文件正被其他程序占用";
        case 39:   // ERROR_HANDLE_DISK_FULL
        case 112:  // ERROR_DISK_FULL
            return "磁盘空间不足";
        case 17:
            return "不在同一磁盘上";  // ERROR_NOT_SAME_DEVICE
        case 80:                      // ERROR_FILE_EXISTS
        case 183:                     // ERROR_ALREADY_EXISTS
            return "文件已存在";
        case 123:
            return "文件名无效";  // ERROR_INVALID_NAME
        case 145:
            return "文件夹不为空";  // ERROR_DIR_NOT_EMPTY
        case 206:
            return "路径过长";  // ERROR_FILENAME_EXCED_RANGE
        case 267:
            return "这不是文件夹";  // ERROR_DIRECTORY
        case 1224:
            return "文件正被占用";  // ERROR_USER_MAPPED_FILE
        default:
            return "文件操作失败";
    }
}

// Every address in a text without its query, fragment and user information.
std::string redact_urls_in(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto http = text.find("http://", at);
        const auto https = text.find("https://", at);
        // npos is the largest value of its type, so min gives the earlier of the two matches, and
        // npos only when neither scheme occurs.
        const auto start = std::min(http, https);
        if (start == std::string_view::npos) break;
        out.append(text.substr(at, start - at));
        auto end = text.find_first_of(" \t", start);
        if (end == std::string_view::npos) end = text.size();
        // Closing marks of the text around the address stay outside it.
        auto body_end = end;
        // For a detail ending in "?k=1)," both the comma and the parenthesis are peeled off here
        // and appended again after the redacted address. Left inside, they would vanish together
        // with the query.
        while (body_end > start &&
               std::string_view(")],;").find(text[body_end - 1]) != std::string_view::npos) {
            --body_end;
        }
        out += redact_url(text.substr(start, body_end - start));
        out.append(text.substr(body_end, end - body_end));
        // Always beyond start, so each round makes progress; the blank that ended the address is
        // copied with the next stretch of text.
        at = end;
    }
    // Copies what follows the last address, or the whole text when there was none.
    out.append(text.substr(std::min(at, text.size())));
    return out;
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// Kind added without words. A new Kind without a case would reach the final return and be shown by
// its detail alone.
std::string failure_cause(const Failure& failure) {
    using Kind = Failure::Kind;
    switch (failure.kind) {
        case Kind::unknown:
            return {};
        case Kind::transport:
            return std::string(transport_cause(failure.code));
        case Kind::http_status:
            return "服务器返回 " + std::to_string(failure.code) + "，" +
                   std::string(status_meaning(failure.code));
        case Kind::file_system:
            return std::string(errno_cause(failure.code));
        case Kind::windows:
            return std::string(windows_cause(failure.code));
        case Kind::stalled:
            return "下载速度过慢或已停滞";
        case Kind::too_large:
            return "文件超过大小上限";
        case Kind::cut_short:
            return "传输中断，文件未下载完整";
        case Kind::mismatch:
            return "下载的文件与哈希值不符";
        case Kind::bad_reply:
            return "服务器返回的内容无效";
        case Kind::bad_file:
            return "文件内容无效";
        case Kind::bad_version:
            return "版本号格式无效";
        case Kind::cancelled:
            return "已取消";
    }
    return {};
}

// The category decides how the number is read, which is why the kind is stored beside it: 5 is
// "access denied" in windows_cause, but EIO in the errno values of Linux. The code is expected to
// hold an error, since zero is not filtered out.
Failure file_system_failure(const std::error_code& code) {
    if (code.category() == std::generic_category())
        return {Failure::Kind::file_system, code.value()};
    // The system category carries GetLastError numbers on Windows and errno values elsewhere.
    if (code.category() == std::system_category()) {
#ifdef _WIN32
        return {Failure::Kind::windows, code.value()};
#else
        return {Failure::Kind::file_system, code.value()};
#endif
    }
    // A library's own category may map its code to a portable errno condition. One that offers no
    // such mapping leaves the failure unknown, so a foreign number is never looked up in the wrong
    // table.
    const auto portable = code.default_error_condition();
    if (portable.category() == std::generic_category())
        return {Failure::Kind::file_system, portable.value()};
    return {};
}

Failure failure_of(const std::exception& error) {
    if (const auto* known = dynamic_cast<const NerioError*>(&error)) return known->failure();
    // Also catches std::filesystem::filesystem_error, which derives from std::system_error.
    if (const auto* system = dynamic_cast<const std::system_error*>(&error))
        return file_system_failure(system->code());
    return {};
}

// The detail is redacted before the full-width parentheses go around it. Done afterwards, an
// address with a query at the end of the detail would lose the closing "）" too, since
// redact_urls_in does not count that mark among the closing ones.
std::string describe_failure(const Failure& failure, const std::string& detail) {
    const std::string cause = failure_cause(failure);
    // An address in a detail from a library may still carry its query (a CDK): never shown.
    const std::string shown = redact_urls_in(detail);
    if (cause.empty()) return one_line(shown);
    std::string inside = shown;
    // Only libcurl's number is added here: an HTTP status is already part of the cause, and the
    // other kinds show just their text.
    if (failure.kind == Failure::Kind::transport)
        inside = "curl " + std::to_string(failure.code) + ": " + inside;
    return one_line(cause + "（" + inside + "）");
}

std::string describe_failure(const std::exception& error) {
    return describe_failure(failure_of(error), error.what());
}

// The pointer form of dynamic_cast yields null for a foreign exception instead of throwing, so
// that case, like a NerioError with a single source, gives an empty list.
std::vector<std::string> describe_sources(const std::exception& error) {
    std::vector<std::string> lines;
    const auto* known = dynamic_cast<const NerioError*>(&error);
    if (known == nullptr) return lines;
    for (const auto& source : known->sources()) {
        lines.push_back(redact_urls_in(source.source) + " → " +
                        describe_failure(source.failure, source.detail));
    }
    return lines;
}

}  // namespace nerio

#include "util/remote/http.h"

#include <curl/curl.h>

#include <deque>
#include <exception>
#include <memory>

#include "const/constants.h"
#include "util/base/error.h"
#include "util/base/url.h"

namespace nerio {
namespace {

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y)) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// Fails a transfer once less than MIN_DOWNLOAD_SPEED has arrived over a whole window of the given
// length: a full stall, or a trickle. The window slides, so a fast start does not hide a later
// stall, and a slow but steady transfer may last as long as it needs.
class StallWatch {
  public:
    explicit StallWatch(std::chrono::milliseconds window)
        : window_(window), started_(Clock::now()) {}

    // True when the transfer has stalled; `received` is the body's byte count so far.
    bool stalled(std::uint64_t received) {
        if (window_.count() <= 0) return false;
        const auto now = Clock::now();
        if (samples_.empty() || now - samples_.back().first >= std::chrono::milliseconds(100)) {
            samples_.emplace_back(now, received);
        }
        if (now - started_ < window_) return false;
        // The count at the start of the window: the last sample taken at or before it.
        const auto window_start = now - window_;
        while (samples_.size() > 1 && samples_[1].first <= window_start) samples_.pop_front();
        const auto arrived = received - samples_.front().second;
        const auto seconds = std::chrono::duration<double>(window_).count();
        return static_cast<double>(arrived) < static_cast<double>(MIN_DOWNLOAD_SPEED) * seconds;
    }

  private:
    using Clock = std::chrono::steady_clock;
    std::chrono::milliseconds window_;
    Clock::time_point started_;
    std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
};

// The state of one transfer, shared with libcurl's callbacks.
struct Transfer {
    const HttpRequest& request;
    HttpSink& sink;
    HttpResponseHead head;
    bool head_delivered = false;
    bool status_failed = false;
    bool sink_ended = false;  // the sink wants nothing more: the transfer ends, not as a failure
    bool heard = false;       // a header line has arrived
    std::optional<std::chrono::steady_clock::time_point> sent_at;
    std::uint64_t received = 0;
    bool too_large = false;
    bool stalled = false;
    std::exception_ptr sink_error;
    StallWatch stall;

    // Hands the head to the sink once; false when the transfer ends here (a failing status, or a
    // sink that wants nothing of this answer).
    bool deliver_head() {
        if (head_delivered) return !sink_ended;
        if (head.status >= 400) {
            status_failed = true;
            return false;
        }
        head_delivered = true;
        sink_ended = !sink.on_head(head);
        return !sink_ended;
    }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    t.heard = true;
    const std::string_view line = trim(std::string_view(data, size * count));
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
        // A new response begins (after a redirect or an interim response): forget the last one.
        t.head = HttpResponseHead{};
        const auto first_space = line.find(' ');
        if (first_space != std::string_view::npos) {
            auto rest = line.substr(first_space + 1);
            const auto second_space = rest.find(' ');
            const auto code = rest.substr(0, second_space);
            long status = 0;
            for (char c : code) {
                if (c < '0' || c > '9') break;
                status = status * 10 + (c - '0');
            }
            t.head.status = status;
            if (second_space != std::string_view::npos)
                t.head.reason = trim(rest.substr(second_space + 1));
        }
        return size * count;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        t.head.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return size * count;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    try {
        if (!t.deliver_head()) return 0;
        t.received += n;
        if (t.request.max_body_bytes != 0 && t.received > t.request.max_body_bytes) {
            t.too_large = true;
            return 0;
        }
        if (!t.sink.on_body(std::string_view(data, n))) {
            t.sink_ended = true;
            return 0;
        }
    } catch (...) {
        t.sink_error = std::current_exception();
        return 0;
    }
    return n;
}

// libcurl is about to send the request on a connection.
int on_sending(void* user, char*, char*, int, int) {
    static_cast<Transfer*>(user)->sent_at = std::chrono::steady_clock::now();
    return CURL_PREREQFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    if (t.request.stop.stop_requested()) return 1;
    if (t.stall.stalled(t.received)) {
        t.stalled = true;
        return 1;
    }
    return 0;
}

std::string size_text(std::uint64_t bytes) {
    if (bytes >= (1ull << 30) && bytes % (1ull << 30) == 0)
        return std::to_string(bytes >> 30) + " GiB";
    if (bytes >= (1ull << 20) && bytes % (1ull << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

void ensure_curl_initialised() {
    // curl_global_init is not thread-safe before curl 7.84; a function-local static serialises it.
    static const CurlGlobal once;
    (void)once;
}

bool set_common_options(void* easy, char* error_buffer) {
    CURL* h = easy;
    bool ok = true;
    const auto set = [&](CURLoption option, auto value) {
        ok = ok && curl_easy_setopt(h, option, value) == CURLE_OK;
    };
    set(CURLOPT_ERRORBUFFER, error_buffer);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    // An empty proxy switches off the proxy variables of the environment.
    set(CURLOPT_PROXY, "");
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // Schannel checks revocation of the whole chain and by default fails when no CRL or OCSP
    // server answers, as on many networks Nerio's users are on: best effort still refuses a
    // revoked certificate, but not an unreachable revocation server. (OpenSSL ignores it.)
    set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    if (!CA_BUNDLE.empty()) set(CURLOPT_CAINFO, std::string(CA_BUNDLE).c_str());
    return ok;
}

std::optional<std::uint64_t> parse_whole_number(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
    std::optional<std::string> found;
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) found = value;
    }
    return found;
}

struct HttpTransfer::State {
    State(const HttpRequest& r, HttpSink& s)
        : transfer{r,
                   s,
                   {},
                   false,
                   false,
                   false,
                   false,
                   std::nullopt,
                   0,
                   false,
                   false,
                   nullptr,
                   StallWatch(r.stall_timeout)} {}
    EasyHandle easy{nullptr, &curl_easy_cleanup};
    HeaderList header_list{nullptr, &curl_slist_free_all};
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::string shown_url;
    Transfer transfer;
};

HttpTransfer::HttpTransfer(const HttpRequest& request, HttpSink& sink)
    : state_(std::make_unique<State>(request, sink)) {
    ensure_curl_initialised();
    State& st = *state_;
    st.shown_url = redact_url(request.url);
    st.easy.reset(curl_easy_init());
    if (!st.easy) throw NerioError("cannot start an HTTP request (" + st.shown_url + ")");
    CURL* h = st.easy.get();
    for (const auto& [name, value] : request.headers) {
        const std::string line = name + ": " + value;
        curl_slist* grown = curl_slist_append(st.header_list.get(), line.c_str());
        if (grown == nullptr) throw NerioError("out of memory");
        st.header_list.release();
        st.header_list.reset(grown);
    }
    bool ok = curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
              set_common_options(h, st.error_buffer);
    const auto set = [&](CURLoption option, auto value) {
        ok = ok && curl_easy_setopt(h, option, value) == CURLE_OK;
    };
    if (st.header_list) set(CURLOPT_HTTPHEADER, st.header_list.get());
    // A document asked for over HTTPS is never taken from a plain-HTTP redirect.
    if (request.https_redirects_only && request.url.rfind("https://", 0) == 0)
        set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    if (request.total_timeout.count() > 0) {
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
    }
    if (request.stall_timeout.count() > 0) {
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.stall_timeout.count()));
    }
    if (request.max_body_bytes != 0) {
        set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
    }
    if (request.head_only) set(CURLOPT_NOBODY, 1L);
    set(CURLOPT_BUFFERSIZE, 256L * 1024L);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, &st.transfer);
    set(CURLOPT_WRITEFUNCTION, &on_write);
    set(CURLOPT_WRITEDATA, &st.transfer);
    set(CURLOPT_PREREQFUNCTION, &on_sending);
    set(CURLOPT_PREREQDATA, &st.transfer);
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_XFERINFODATA, &st.transfer);
    set(CURLOPT_NOPROGRESS, 0L);
    if (!ok) throw NerioError("cannot set up an HTTP request (" + st.shown_url + ")");
}

HttpTransfer::~HttpTransfer() = default;
HttpTransfer::HttpTransfer(HttpTransfer&&) noexcept = default;
HttpTransfer& HttpTransfer::operator=(HttpTransfer&&) noexcept = default;

void* HttpTransfer::easy() const { return state_->easy.get(); }
std::optional<std::chrono::steady_clock::time_point> HttpTransfer::sent_at() const {
    return state_->transfer.sent_at;
}
bool HttpTransfer::heard() const { return state_->transfer.heard; }
bool HttpTransfer::ended_by_sink() const { return state_->transfer.sink_ended; }

HttpResponseHead HttpTransfer::finish(int result) {
    State& st = *state_;
    Transfer& transfer = st.transfer;
    const HttpRequest& request = transfer.request;
    const std::string& shown_url = st.shown_url;
    const auto code = static_cast<CURLcode>(result);
    if (transfer.sink_error) std::rethrow_exception(transfer.sink_error);
    if (transfer.sink_ended) return transfer.head;
    const auto status_error = [&] {
        const auto& head = transfer.head;
        std::string reason =
            head.reason.empty() ? std::string(reason_phrase(head.status)) : head.reason;
        return NerioError("HTTP " + std::to_string(head.status) +
                              (reason.empty() ? "" : " " + reason) + " (" + shown_url + ")",
                          Failure{Failure::Kind::http_status, head.status});
    };
    if (transfer.status_failed) throw status_error();
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        throw NerioError("the response is larger than " + size_text(request.max_body_bytes) + " (" +
                             shown_url + ")",
                         Failure{Failure::Kind::too_large});
    }
    if (transfer.stalled) {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(request.stall_timeout).count();
        throw NerioError("the transfer stalled: less than " +
                             std::to_string(MIN_DOWNLOAD_SPEED / 1024) + " KiB/s for " +
                             std::to_string(seconds) + " s (" + shown_url + ")",
                         Failure{Failure::Kind::stalled});
    }
    if (code == CURLE_ABORTED_BY_CALLBACK)
        throw NerioError("cancelled (" + shown_url + ")", Failure{Failure::Kind::cancelled});
    if (code != CURLE_OK) {
        std::string text = st.error_buffer[0] != '\0' ? st.error_buffer : curl_easy_strerror(code);
        // A message from the transport never needs the query; drop it should one quote the URL.
        if (const auto q = request.url.find('?'); q != std::string::npos) {
            const std::string query = request.url.substr(q);
            for (auto at = text.find(query); at != std::string::npos; at = text.find(query)) {
                text.erase(at, query.size());
            }
        }
        throw NerioError(text + " (" + shown_url + ")", Failure{Failure::Kind::transport, code});
    }
    if (!transfer.head_delivered) {
        long status = 0;
        if (curl_easy_getinfo(st.easy.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
            throw NerioError("cannot read the response status (" + shown_url + ")");
        }
        if (transfer.head.status == 0) transfer.head.status = status;
        if (transfer.head.status >= 400) throw status_error();
        transfer.head_delivered = true;
        transfer.sink_ended = !transfer.sink.on_head(transfer.head);
    }
    return transfer.head;
}

HttpResponseHead http_get(const HttpRequest& request, HttpSink& sink) {
    HttpTransfer transfer(request, sink);
    return transfer.finish(curl_easy_perform(static_cast<CURL*>(transfer.easy())));
}

std::string_view reason_phrase(long status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 418:
            return "I'm a Teapot";
        case 429:
            return "Too Many Requests";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "";
    }
}

}  // namespace nerio

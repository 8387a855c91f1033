#pragma once
// One HTTP(S) GET (or HEAD) over libcurl, streamed into a sink: HttpTransfer sets up the easy
// handle of one request for a loop of the caller's (the download engine drives many on one multi
// handle, whose pool keeps their connections for the next request to the same host); http_get
// performs one on its own (the JSON documents). Redirects followed (at most 10), certificates
// verified, the environment's proxy variables ignored. Throws NerioError.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerio {

struct HttpRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
    // Bounds the whole exchange: connecting, waiting and the whole body. Zero: no such bound.
    std::chrono::milliseconds total_timeout{0};
    // Bounds connecting, and fails the transfer when less than MIN_DOWNLOAD_SPEED arrives for
    // this long in a row (a full stall included). Zero: no such bound.
    std::chrono::milliseconds stall_timeout{0};
    std::uint64_t max_body_bytes = 0;   // zero: unbounded
    bool head_only = false;             // a HEAD request: the sink gets the head and no body
    bool https_redirects_only = false;  // an https address follows no redirect to plain http
    std::stop_token stop;               // a stop request cancels the transfer
};

struct HttpResponseHead {
    long status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;  // of the final response

    // The last header of that name, the name matched without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

class HttpSink {
  public:
    virtual ~HttpSink() = default;
    // Called once, with the final response's head, when its status is below 400 and before any
    // byte of its body (also for an empty body).
    // Both return false when the sink wants nothing more of this answer: the transfer ends there,
    // and that is no failure (finish() returns the head). An exception thrown here ends the
    // transfer and reaches the caller.
    virtual bool on_head(const HttpResponseHead& head) = 0;
    // The body as it arrives.
    virtual bool on_body(std::string_view bytes) = 0;
};

// One request, to be driven by a loop of the caller's (a libcurl multi handle: add easy(), and
// call finish() with the result libcurl gives when it is done), or by http_get. `request` and
// `sink` must outlive it. The constructor throws NerioError when the request cannot be set up.
class HttpTransfer {
  public:
    HttpTransfer(const HttpRequest& request, HttpSink& sink);
    ~HttpTransfer();
    HttpTransfer(HttpTransfer&&) noexcept;
    HttpTransfer& operator=(HttpTransfer&&) noexcept;

    void* easy() const;  // the CURL handle
    // When libcurl handed the request to a connection (nullopt: it still waits for one): an
    // answer's clock starts there, not while the request queues.
    std::optional<std::chrono::steady_clock::time_point> sent_at() const;
    bool heard() const;          // a line of an answer has arrived
    bool ended_by_sink() const;  // the sink said it wanted nothing more
    // `result` is the transfer's CURLcode. The final head, or throws as http_get does.
    HttpResponseHead finish(int result);

    struct State;

  private:
    std::unique_ptr<State> state_;
};

// Performs the request. Throws NerioError on a transport failure, a time limit, a status of 400 or
// above (the text names the status and its reason), a body over the bound, or cancellation;
// rethrows what a sink throws. No text carries the address's query.
HttpResponseHead http_get(const HttpRequest& request, HttpSink& sink);

// A header's whole number ("content-length", the parts of "content-range"): digits only, blanks
// around them allowed, at most 19 of them; nullopt for anything else.
std::optional<std::uint64_t> parse_whole_number(std::string_view text);

// The standard reason phrase of a status, for responses that carry none (HTTP/2).
std::string_view reason_phrase(long status);

// curl_global_init, once per process.
void ensure_curl_initialised();
// The options every request of ours sets on a libcurl easy handle (`easy` is a CURL*): the error
// buffer, HTTP(S) only, redirects (at most 10), certificates verified, no proxy from the
// environment, the CA bundle. False when libcurl refuses one.
bool set_common_options(void* easy, char* error_buffer);

}  // namespace nerio

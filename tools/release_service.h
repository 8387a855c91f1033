#pragma once
// The local release service: stands in for the update service, the resource host, the code host
// with its accelerator prefixes and the resource mirror, over HTTPS on loopback.
//
// It serves a release folder:
//   mirrorchyan.json          the update service's state (see answer_update_query in the .cpp)
//   resources/<name>          api.json, hash.json, announcement.json: GET /resources/<name>
//   releases/<tag>/<file>     GET /<owner>/NerioSuite/releases/download/<tag>/<file>
//                             and the service's own download address /mirrorchyan/download/<tag>/<file>
//   mirror/<path>             GET /Nerio/<path>
// An accelerator prefix is /proxy/<name>/ followed by a complete address on this service.
// Files are read on every request, so a test may change them while the service runs. Files carry
// an ETag (size and modification time), a Last-Modified and the answer's Date; a single "Range: bytes=N-[M]" is
// answered with 206 and Content-Range, unless an "If-Range" names another validator (then the
// whole file comes with 200), as web servers do.
//
// Connections are kept alive, as web servers do. Faults are rules matched by path prefix; the program form takes them on POST /__control/faults.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nerio::testing {

struct FaultRule {
    std::string path_prefix;            // request paths (before unwrapping a prefix) it applies to
    int status = 0;                     // answer with this status and a short text instead
    int delay_headers_ms = 0;           // wait before the response head
    bool hang = false;                  // accept and never answer
    long long stall_after_bytes = -1;   // pause the body after this many bytes...
    int stall_ms = 0;                   // ...for this long
    long long cut_after_bytes = -1;     // close the connection after this many bytes of the body
    bool no_content_length = false;     // send the body without a length, ended by closing
    std::optional<std::string> content_type;  // replace the media type ("" sends none)
    std::optional<std::string> body;    // replace the body
    int redirects = 0;                  // answer with a chain of this many redirects first
    bool redirect_loop = false;         // redirect to itself forever
    std::optional<std::string> redirect_to;  // redirect once to this address
    long long rate_bytes_per_sec = 0;   // send the body at this pace
    int times = -1;                     // apply to this many requests only (-1: to all)
    bool ignore_range = false;          // answer every request with the whole file (200)
    bool no_etag = false;               // send no ETag (Last-Modified stays)
    bool no_validators = false;         // send neither ETag nor Last-Modified
    bool weak_etag = false;             // send the ETag marked weak (W/"...")
    std::optional<std::string> etag;    // send this ETag instead of the file's (another version)
    std::optional<std::string> last_modified;  // send this Last-Modified instead of the file's
    long long stall_before_end_bytes = -1;  // pause the body this many bytes before its end...
                                            // (for stall_ms; a part of the file as well as all of it)
    long long range_length_delta = 0;   // a 206 whose body (and length) is this many bytes longer
                                        // or shorter than its Content-Range says
    long long range_start_shift = 0;    // a 206 that starts this many bytes after (before, when
                                        // negative) the first byte asked, as its Content-Range says

    std::optional<std::string> content_encoding;  // send this Content-Encoding (the body as it is)
    static FaultRule from_json(const nlohmann::json& value);
    // A rule for the paths under `prefix` that changes nothing yet.
    static FaultRule on(std::string prefix) {
        FaultRule r;
        r.path_prefix = std::move(prefix);
        return r;
    }
};

struct ServiceOptions {
    std::filesystem::path root;
    std::filesystem::path cert_dir;
    std::string cert_name = "server";  // which pair of cert_dir to serve with
    int port = 0;                      // 0: any free port
    bool control = true;               // accept /__control/ requests
    // A mirror far away, for the benchmarks: every request waits this long before it is answered,
    // and the first request of a new connection this much longer (its handshake's round trip).
    int request_delay_ms = 0;
    int connection_delay_ms = 0;
};

class ReleaseService {
public:
    explicit ReleaseService(ServiceOptions options);
    ~ReleaseService();
    ReleaseService(const ReleaseService&) = delete;
    ReleaseService& operator=(const ReleaseService&) = delete;

    // Listens and serves on a thread of its own. Throws std::runtime_error.
    void start();
    void stop();
    // Serves on the calling thread until stop() (the program form).
    void run();

    int port() const;
    std::string origin() const;  // https://127.0.0.1:<port>

    void set_faults(std::vector<FaultRule> faults);
    void add_fault(FaultRule fault);
    // The request targets (path and query, as sent) in arrival order.
    std::vector<std::string> requests() const;
    // The same requests with their headers, names in lower case.
    struct Recorded {
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        int connection = 0;  // which connection brought it, numbered from 1 in order of arrival
    };
    std::vector<Recorded> recorded() const;
    void clear_requests();
    // The connections that brought requests since the start (connections are kept alive).
    int connections() const;
    // The body bytes served (also on GET /__control/bytes; DELETE resets).
    std::uint64_t body_bytes() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace nerio::testing

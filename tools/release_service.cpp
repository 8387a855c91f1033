#include "release_service.h"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace nerio::testing {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The most bytes written in one call of the body provider; cuts, stalls and rate limits only make
// a piece smaller.
constexpr std::size_t kChunk = 64 * 1024;

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// nullopt means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A relative path inside a folder: no "..", no absolute part, no backslash.
std::optional<std::filesystem::path> inside(const std::filesystem::path& base, std::string_view rel) {
    // An empty path is refused as well, so the base folder itself is never the result.
    if (rel.empty() || rel.find('\\') != std::string_view::npos || rel.front() == '/') return std::nullopt;
    std::filesystem::path out = base;
    std::size_t start = 0;
    // The bound includes rel.size() so that a trailing slash yields one last empty part and the
    // loop then ends normally.
    while (start <= rel.size()) {
        const auto slash = rel.find('/', start);
        const auto part = rel.substr(start, slash - start);
        // Whole parts are compared, so a name such as "a..b" passes. Empty parts from doubled
        // slashes are dropped: "v1//a.zip" becomes v1/a.zip under the base.
        if (part == ".." || part == ".") return std::nullopt;
        if (!part.empty()) out /= std::string(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

std::string media_type_of(const std::filesystem::path& path) {
    const auto ext = path.extension().string();
    if (ext == ".json") return "application/json";
    if (ext == ".zip") return "application/zip";
    if (ext == ".txt" || ext == ".md") return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

// What a request is answered with, before faults shape the sending.
struct Content {
    // A non-empty file decides where the body comes from; text is used otherwise. An etag is set
    // only for a file that was found, and handle and send use its presence as the sign that
    // validators and ranges apply.
    int status = 200;
    std::string media_type;
    std::string text;                 // when not from a file
    std::filesystem::path file;       // when from a file
    std::uint64_t size = 0;
    std::string location;             // for redirects
    std::string etag;                 // of a file: size and modification time
    std::string last_modified;        // of a file, as an HTTP date
};

// The _r form writes into our own buffer, which matters because several pool threads format dates
// at once.
std::string http_date(std::time_t when) {
    std::tm parts{};
    ::gmtime_r(&when, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

// One range: "bytes=<first>-", "bytes=<first>-<last>" or the last bytes, "bytes=-<count>";
// nullopt for anything else.
struct AskedRange {
    std::uint64_t first = 0;
    std::optional<std::uint64_t> last;
    std::optional<std::uint64_t> suffix;  // the last this many bytes
};

// Nineteen digits at most: 9999999999999999999 still fits in 64 bits, so the sum cannot overflow.
// Signs and spaces are refused, as is an empty string.
std::optional<std::uint64_t> digits(std::string_view text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// A nullopt makes send ignore the header and answer with the whole body. Lists of ranges,
// recognised by the comma, are treated that way too.
std::optional<AskedRange> asked_range(const std::string& header) {
    if (header.rfind("bytes=", 0) != 0 || header.find(',') != std::string::npos) return std::nullopt;
    const auto dash = header.find('-', 6);
    if (dash == std::string::npos) return std::nullopt;
    // Position 6 is just after "bytes=", so a dash there means a suffix: "bytes=-500" asks for the
    // last 500 bytes. Its first byte depends on the size and is worked out in send.
    if (dash == 6) {
        const auto count = digits(std::string_view(header).substr(7));
        if (!count || *count == 0) return std::nullopt;
        return AskedRange{0, std::nullopt, count};
    }
    // For "bytes=100-199" the dash is at 9, first is 100 and last is 199. With nothing after the
    // dash, last stays unset and the range runs to the end.
    const auto first = digits(std::string_view(header).substr(6, dash - 6));
    if (!first) return std::nullopt;
    AskedRange range{*first, std::nullopt, std::nullopt};
    if (dash + 1 < header.size()) {
        range.last = digits(std::string_view(header).substr(dash + 1));
        if (!range.last || *range.last < *first) return std::nullopt;
    }
    return range;
}

}  // namespace

// A missing key leaves its effect switched off. Byte positions use -1 for that, because 0 is a
// real position: cut_after_bytes 0 ends the connection before any body byte. A value of the wrong
// JSON type throws.
FaultRule FaultRule::from_json(const json& v) {
    FaultRule r;
    r.path_prefix = v.value("path_prefix", std::string("/"));
    r.status = v.value("status", 0);
    r.delay_headers_ms = v.value("delay_headers_ms", 0);
    r.hang = v.value("hang", false);
    r.stall_after_bytes = v.value("stall_after_bytes", -1LL);
    r.stall_ms = v.value("stall_ms", 0);
    r.cut_after_bytes = v.value("cut_after_bytes", -1LL);
    r.no_content_length = v.value("no_content_length", false);
    // Optional fields keep "absent" apart from "empty": an empty body here replaces the answer
    // with nothing, while a missing one leaves it alone.
    if (v.contains("content_type")) r.content_type = v["content_type"].get<std::string>();
    if (v.contains("body")) r.body = v["body"].get<std::string>();
    r.redirects = v.value("redirects", 0);
    r.redirect_loop = v.value("redirect_loop", false);
    if (v.contains("redirect_to")) r.redirect_to = v["redirect_to"].get<std::string>();
    r.rate_bytes_per_sec = v.value("rate_bytes_per_sec", 0LL);
    r.times = v.value("times", -1);
    r.ignore_range = v.value("ignore_range", false);
    r.no_etag = v.value("no_etag", false);
    r.no_validators = v.value("no_validators", false);
    r.weak_etag = v.value("weak_etag", false);
    if (v.contains("etag")) r.etag = v["etag"].get<std::string>();
    if (v.contains("last_modified")) r.last_modified = v["last_modified"].get<std::string>();
    r.stall_before_end_bytes = v.value("stall_before_end_bytes", -1LL);
    r.range_length_delta = v.value("range_length_delta", 0LL);
    r.range_start_shift = v.value("range_start_shift", 0LL);
    if (v.contains("content_encoding"))
        r.content_encoding = v["content_encoding"].get<std::string>();
    return r;
}

// The mutex guards faults, requests and connections. The byte counter and the stop flag are atomic
// because pool threads read or change them without it.
struct ReleaseService::Impl {
    ServiceOptions options;
    std::atomic<std::uint64_t> body_bytes{0};
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::condition_variable wake;
    // Searched from the front, so of several rules that match a path the earliest is used.
    std::vector<FaultRule> faults;
    std::vector<ReleaseService::Recorded> requests;
    // The client ends of the connections seen, in order of arrival (their number is the index + 1).
    std::vector<std::pair<std::string, int>> connections;

    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port); }

    // Sleeps, waking early when the service stops. False when it stopped.
    bool pause(std::chrono::milliseconds how_long) {
        // The wait releases the mutex, so other requests go on meanwhile. A caller must not hold
        // the mutex already, since it is not recursive. The predicate's value is returned also on
        // a timeout, hence the negation.
        std::unique_lock lock(mutex);
        return !wake.wait_for(lock, how_long, [&] { return stopping.load(); });
    }

    std::optional<FaultRule> take_fault(const std::string& path) {
        std::lock_guard lock(mutex);
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (!starts_with(path, it->path_prefix)) continue;
            // Copied before the count changes, because erase destroys the rule. With times 2 the
            // first match leaves 1 and the second removes the rule; a count of 0 or below is never
            // used up.
            FaultRule found = *it;
            if (it->times > 0 && --it->times == 0) faults.erase(it);
            return found;
        }
        return std::nullopt;
    }

    Content answer_update_query(const httplib::Request& req) {
        // mirrorchyan.json: {"reply": <served as is>} or
        // {"channels": {"stable": {data}, ...}, "cdks": {"<cdk>": {"code": 0, "expires": <unix>}}}
        Content c;
        c.media_type = "application/json";
        // Read anew for each query, so a changed state file takes effect without a restart.
        // Malformed JSON throws and ends as a 500 in the dispatcher.
        const auto state_text = read_file(options.root / "mirrorchyan.json");
        if (!state_text) {
            c.status = 404;
            c.text = "{}";
            return c;
        }
        const json state = json::parse(*state_text);
        // A fixed reply goes out whatever channel or cdk was asked for.
        if (state.contains("reply")) {
            c.text = state["reply"].dump();
            return c;
        }
        const std::string channel = req.get_param_value("channel");
        const std::string cdk = req.get_param_value("cdk");
        // Refusals keep HTTP status 200; the result is told by "code" and "msg" inside the JSON,
        // and "data" stays null for them.
        json reply = {{"code", 0}, {"msg", "success"}, {"data", nullptr}};
        const auto channels = state.value("channels", json::object());
        if (!channels.contains(channel)) {
            reply["code"] = 8004;
            reply["msg"] = "invalid channel";
        } else {
            json data = channels[channel];
            // Without a cdk the channel's data goes out as stored, with no download address or
            // expiry time added.
            if (!cdk.empty()) {
                const auto cdks = state.value("cdks", json::object());
                if (!cdks.contains(cdk)) {
                    reply["code"] = 7002;
                    reply["msg"] = "invalid cdk";
                    data = nullptr;
                } else if (cdks[cdk].value("code", 0) != 0) {
                    reply["code"] = cdks[cdk]["code"];
                    reply["msg"] = "cdk refused";
                    data = nullptr;
                } else {
                    // A version_name of "v1.2.0" gives a path ending in
                    // "v1.2.0/NerioSuite_v1.2.0.zip", which route looks up under releases. An
                    // address already in the state file is kept.
                    const std::string tag = data.value("version_name", std::string());
                    if (!data.contains("url")) {
                        data["url"] = origin() + "/mirrorchyan/download/" + tag + "/NerioSuite_" + tag + ".zip";
                    }
                    data["cdk_expired_time"] = cdks[cdk].value("expires", 0LL);
                }
            }
            reply["data"] = data;
        }
        c.text = reply.dump();
        return c;
    }

    // A path refused by inside, a missing file and a folder all get the same 404. The error_code
    // forms keep file system errors from throwing.
    Content from_file(const std::optional<std::filesystem::path>& path) {
        Content c;
        std::error_code ec;
        if (!path || !std::filesystem::is_regular_file(*path, ec)) {
            c.status = 404;
            c.media_type = "text/plain";
            c.text = "not found";
            return c;
        }
        c.file = *path;
        c.size = std::filesystem::file_size(*path, ec);
        c.media_type = media_type_of(*path);
        struct stat info {};
        if (::stat(path->c_str(), &info) == 0) {
            // Nanoseconds make the tag change even when a file is rewritten with the same size
            // within one second. Last-Modified, set below, has whole seconds only.
            const long long nanos = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
            char tag[64];
            // The quotes are part of the tag. A file of 4096 bytes starts it with 1000, as both
            // numbers are in hexadecimal.
            std::snprintf(tag, sizeof tag, "\"%llx-%llx\"", static_cast<unsigned long long>(c.size),
                          static_cast<unsigned long long>(nanos));
            c.etag = tag;
            c.last_modified = http_date(info.st_mtim.tv_sec);
        }
        return c;
    }

    // Routes a path of this service (a prefix already unwrapped).
    Content route(const std::string& path, const httplib::Request& req) {
        if (path == "/api/resources/NerioSuite/latest") return answer_update_query(req);
        if (starts_with(path, "/resources/")) {
            // 11 is the length of "/resources/"; the other branches cut off their prefixes in the
            // same way, and inside then checks what is left.
            return from_file(inside(options.root / "resources", path.substr(11)));
        }
        if (starts_with(path, "/mirrorchyan/download/")) {
            return from_file(inside(options.root / "releases", path.substr(22)));
        }
        if (starts_with(path, "/Nerio/")) return from_file(inside(options.root / "mirror", path.substr(7)));
        static const std::string kReleases = "/NerioSuite/releases/download/";
        const auto at = path.find(kReleases);
        // Exactly one folder must stand before the marker. In
        // "/someone/NerioSuite/releases/download/v1/a.zip" the first slash after the start is also
        // where the marker begins, so v1/a.zip is served from releases.
        if (at != std::string::npos && at > 1 && path.find('/', 1) == at) {
            return from_file(inside(options.root / "releases", path.substr(at + kReleases.size())));
        }
        if (starts_with(path, "/proxy/")) {
            // /proxy/<name>/<complete address on this service>
            const auto name_end = path.find('/', 7);
            if (name_end != std::string::npos) {
                std::string inner = path.substr(name_end + 1);
                // Some clients fold "//" in a path; take the address either way.
                for (const std::string scheme : {"https://", "https:/"}) {
                    if (!starts_with(inner, scheme)) continue;
                    const auto host_end = inner.find('/', scheme.size());
                    const auto authority = inner.substr(scheme.size(), host_end - scheme.size());
                    // Only this service's own addresses are unwrapped. Any other host leaves the
                    // loop and gets the 502 below, so nothing is fetched from elsewhere.
                    if (authority != "127.0.0.1:" + std::to_string(port) &&
                        authority != "localhost:" + std::to_string(port)) {
                        break;
                    }
                    // The inner path is routed like a direct one, so a proxy path may hold
                    // another. Each step works on a shorter string, which ends the recursion.
                    return route(host_end == std::string::npos ? "/" : inner.substr(host_end), req);
                }
            }
            Content bad;
            bad.status = 502;
            bad.media_type = "text/plain";
            bad.text = "bad gateway";
            return bad;
        }
        Content none;
        none.status = 404;
        none.media_type = "text/plain";
        none.text = "not found";
        return none;
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        bool new_connection = false;
        {
            // Recorded before any delay or fault, so requests that are later redirected, stalled
            // or cut are listed too.
            ReleaseService::Recorded entry{req.target, {}, 0};
            for (const auto& [name, value] : req.headers) {
                std::string lower_name = name;
                // Lower-case names let a reader look headers up without regard to how a client
                // wrote them. The cast is needed because tolower is undefined for negative char
                // values.
                for (auto& c : lower_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                entry.headers.emplace_back(lower_name, value);
            }
            std::lock_guard lock(mutex);
            // A connection is known by its client end: no two open ones share it.
            const std::pair<std::string, int> end{req.remote_addr, req.remote_port};
            const auto seen = std::find(connections.begin(), connections.end(), end);
            new_connection = seen == connections.end();
            if (new_connection) connections.push_back(end);
            // Numbers start at 1. The third client end seen gets 3, and each later request from it
            // gets 3 again.
            entry.connection = static_cast<int>(new_connection ? connections.size() : seen - connections.begin() + 1);
            requests.push_back(std::move(entry));
        }
        // The connection delay is added only to the first request of a connection, so clients that
        // keep connections open pay it once.
        const int delay = options.request_delay_ms + (new_connection ? options.connection_delay_ms : 0);
        if (delay > 0 && !pause(std::chrono::milliseconds(delay))) return;
        std::string path = req.path;
        // The query is taken from the raw target and added to the redirects built here, so that it
        // survives the chain.
        const auto query_at = req.target.find('?');
        const std::string query = query_at == std::string::npos ? "" : req.target.substr(query_at);
        bool hop = false;
        if (starts_with(path, "/__hop/")) {
            // /__hop/<left>/<path>: one link of a redirect chain.
            const auto slash = path.find('/', 7);
            const int left = std::stoi(path.substr(7, slash - 7));
            const std::string rest = path.substr(slash);
            // "/__hop/2/a.zip" leads to "/__hop/1/a.zip", then to "/__hop/0/a.zip", which is
            // answered as "/a.zip".
            if (left > 0) {
                res.status = 302;
                res.set_header("Location", "/__hop/" + std::to_string(left - 1) + rest + query);
                return;
            }
            path = rest;
            hop = true;
        }
        // Links in the middle of a chain have returned by now and use up no rule. The request that
        // starts a chain takes one, and so does its last link, which counts twice against a
        // limited rule.
        const auto fault = take_fault(path);
        if (fault && fault->redirect_to) {
            res.status = 302;
            res.set_header("Location", *fault->redirect_to);
            return;
        }
        if (fault && fault->redirect_loop) {
            res.status = 302;
            res.set_header("Location", req.target);
            return;
        }
        // A value of 3 gives three redirects: this one to "/__hop/2/", then two more from the hop
        // branch. The hop flag stops the last link from starting the chain again.
        if (fault && fault->redirects > 0 && !hop) {
            res.status = 302;
            res.set_header("Location", "/__hop/" + std::to_string(fault->redirects - 1) + path + query);
            return;
        }
        if (fault && fault->hang) {
            // Holds the request, and its pool thread, until the service stops; pause then returns
            // false and the loop ends.
            while (pause(std::chrono::milliseconds(200))) {
            }
            res.status = 503;
            return;
        }
        if (fault && fault->delay_headers_ms > 0 &&
            !pause(std::chrono::milliseconds(fault->delay_headers_ms))) {
            return;
        }

        Content content;
        // A forced status skips routing. The content gets no etag, so send adds no validators and
        // does not look at ranges.
        if (fault && fault->status != 0) {
            content.status = fault->status;
            content.media_type = "text/plain";
            content.text = "fault: status " + std::to_string(fault->status);
        } else {
            content = route(path, req);
        }
        // Only the body is exchanged. The etag of a found file stays, so a replaced body still
        // carries validators and can be asked for in ranges.
        if (fault && fault->body) {
            content.text = *fault->body;
            content.file.clear();
        }
        if (fault && fault->content_type) content.media_type = *fault->content_type;
        if (fault && fault->etag && !content.etag.empty()) content.etag = *fault->etag;
        if (fault && fault->last_modified && !content.etag.empty()) content.last_modified = *fault->last_modified;
        // Comes after the override above, so a tag given by the rule is made weak as well.
        if (fault && fault->weak_etag && !content.etag.empty()) content.etag = "W/" + content.etag;
        // Must follow the body fault, since the length may have changed; the size of a file is
        // already known.
        if (content.file.empty()) content.size = content.text.size();
        // Ranges are answered here, not by the library, so that If-Range and the faults apply.
        const_cast<httplib::Request&>(req).ranges.clear();
        send(req, res, content, fault.value_or(FaultRule{}));
    }

    void send(const httplib::Request& req, httplib::Response& res, const Content& content, const FaultRule& fault) {
        res.status = content.status;
        res.set_header("Date", http_date(std::time(nullptr)));
        if (fault.content_encoding) res.set_header("Content-Encoding", *fault.content_encoding);
        // Validators go only with a 200 for a found file. Without them ranges are off as well, so
        // no_validators switches off both.
        const bool validators = content.status == 200 && !content.etag.empty() && !fault.no_validators;
        if (validators) {
            if (!fault.no_etag) res.set_header("ETag", content.etag);
            res.set_header("Last-Modified", content.last_modified);
            res.set_header("Accept-Ranges", "bytes");
        }
        // One range, from a first byte inside the body; If-Range must name the current validator.
        std::uint64_t first = 0;
        std::uint64_t end = content.size;  // one past the last byte sent
        if (validators && !fault.ignore_range && req.has_header("Range")) {
            auto range = asked_range(req.get_header_value("Range"));
            // For a body of 1000 bytes, a suffix of 300 starts at 700; a suffix longer than the
            // body starts at 0.
            if (range && range->suffix) range->first = content.size - std::min(content.size, *range->suffix);
            // An empty value means no condition was sent. If the condition fails, the client gets
            // the whole body with status 200.
            const std::string if_range = req.get_header_value("If-Range");
            // A weak tag never matches in If-Range (RFC 9110 §13.1.5).
            const bool same = if_range.empty() ||
                              (!fault.no_etag && if_range == content.etag && if_range.rfind("W/", 0) != 0) ||
                              if_range == content.last_modified;
            if (range && same && range->first < content.size) {
                // Signed arithmetic, because the shift may be negative: a start of 100 shifted by
                // -200 is held at 0. Content-Range below reports the shifted start.
                first = static_cast<std::uint64_t>(std::clamp<long long>(
                    static_cast<long long>(range->first) + fault.range_start_shift, 0,
                    static_cast<long long>(content.size) - 1));
                // The last byte is inclusive in the header but end is not: "bytes=0-99" gives 100.
                // A last byte past the body is held to its size.
                if (range->last) end = std::min(content.size, *range->last + 1);
                res.status = 206;
                res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(end - 1) +
                                                    "/" + std::to_string(content.size));
            } else if (range && same && range->first >= content.size && content.size > 0) {
                // The range starts at or past the end. An empty body is left out of this case and
                // goes out with status 200.
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(content.size));
                res.set_content("", "text/plain");
                return;
            }
        }
        // State that must last from piece to piece. httplib calls the provider after send has
        // returned, so it is held by a shared_ptr that the lambda copies; the file closes when the
        // last copy goes.
        struct Progress {
            bool stalled = false;
            Clock::time_point started = Clock::now();
            std::unique_ptr<std::FILE, int (*)(std::FILE*)> file{nullptr, &std::fclose};
        };
        auto state = std::make_shared<Progress>();
        if (!content.file.empty()) state->file.reset(std::fopen(content.file.c_str(), "rb"));
        // Offsets below count from the first byte of this response's body; `first` is where that
        // body starts in the file.
        std::uint64_t total = end - first;
        // Content-Range is already set and does not follow. For bytes 0-99 and a delta of 10, the
        // header names 100 bytes while the body has 110.
        if (res.status == 206 && fault.range_length_delta != 0) {
            total = static_cast<std::uint64_t>(std::max<long long>(0, static_cast<long long>(total) + fault.range_length_delta));
        }
        // A copy of its own, because the content belongs to handle and is gone when the provider
        // runs.
        auto text = std::make_shared<std::string>(content.text);
        FaultRule shaped = fault;
        if (fault.stall_before_end_bytes >= 0) {
            // With 1000 bytes to send and a distance of 100, the stall comes at 900. This replaces
            // any stall_after_bytes of the rule.
            shaped.stall_after_bytes = std::max<long long>(0, static_cast<long long>(total) - fault.stall_before_end_bytes);
        }
        const std::uint64_t size = content.size;

        // Writes the next piece at `offset`; false ends the connection.
        auto next = [this, state, text, total, fault = shaped, first, size](std::size_t offset,
                                                                            httplib::DataSink& sink) -> bool {
            // A cut at 100000 gives pieces of 65536 and 34464 bytes; the next call, at offset
            // 100000, returns false. The announced length is then never reached.
            if (fault.cut_after_bytes >= 0 && offset >= static_cast<std::uint64_t>(fault.cut_after_bytes)) {
                return false;
            }
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, total - offset));
            if (fault.cut_after_bytes >= 0) {
                n = std::min<std::size_t>(n, static_cast<std::size_t>(fault.cut_after_bytes) - offset);
            }
            // The piece before the stall is shortened to end exactly at its position; the next
            // call waits. The flag makes it happen once per response, after which sending goes on.
            if (fault.stall_after_bytes >= 0 && !state->stalled) {
                const auto at = static_cast<std::uint64_t>(fault.stall_after_bytes);
                if (offset >= at) {
                    state->stalled = true;
                    if (!pause(std::chrono::milliseconds(fault.stall_ms))) return false;
                } else {
                    n = std::min<std::size_t>(n, static_cast<std::size_t>(at - offset));
                }
            }
            if (fault.rate_bytes_per_sec > 0) {
                // Pieces of a twentieth of a second keep the flow even: 100000 bytes per second
                // gives 5000 each. At least 1 byte is sent, so very low rates still progress.
                n = std::min<std::size_t>(n, static_cast<std::size_t>(std::max<long long>(1, fault.rate_bytes_per_sec / 20)));
                // The due time is counted from the start of the response, not from the last piece,
                // so delays do not add up. At 100000 bytes per second, offset 5000 is due after 50
                // ms.
                const auto due = state->started + std::chrono::microseconds(
                    static_cast<long long>(offset) * 1000000 / fault.rate_bytes_per_sec);
                const auto now = Clock::now();
                if (due > now && !pause(std::chrono::duration_cast<std::chrono::milliseconds>(due - now))) {
                    return false;
                }
            }
            // Beyond the file's end (a body longer than it should be): zeros.
            std::vector<char> buffer(n, '\0');
            const std::uint64_t at = first + offset;
            // How much of the piece really exists: for a body of 1000 bytes, a piece of 200 at 900
            // has 100 real bytes, and the rest stay zero.
            const std::size_t real = at < size ? static_cast<std::size_t>(std::min<std::uint64_t>(n, size - at)) : 0;
            if (state->file) {
                if (real > 0 && (::fseeko(state->file.get(), static_cast<off_t>(at), SEEK_SET) != 0 ||
                                 std::fread(buffer.data(), 1, real, state->file.get()) != real)) {
                    return false;
                }
            } else if (real > 0) {
                std::copy_n(text->data() + at, real, buffer.data());
            }
            if (!sink.write(buffer.data(), n)) return false;
            // Counted only once the sink has taken the piece, so headers and failed writes are
            // left out.
            body_bytes += n;
            return true;
        };

        if (total == 0 && !fault.no_content_length) {
            // httplib's providers need a length above zero.
            res.set_content("", content.media_type);
        } else if (fault.no_content_length) {
            // No length is announced, so the provider itself must say when the body is over;
            // without done() httplib would go on asking for more.
            res.set_content_provider(content.media_type, [next, total](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= total) {
                    sink.done();
                    return true;
                }
                return next(offset, sink);
            });
        } else {
            res.set_content_provider(static_cast<std::size_t>(total), content.media_type,
                                     [next](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         // httplib's own count of remaining bytes is ignored,
                                         // because next already knows the total.
                                         return next(offset, sink);
                                     });
        }
    }

    void control(const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/__control/faults" && req.method == "POST") {
            std::vector<FaultRule> rules;
            // The whole list is parsed before the lock is taken and the rules replaced, so
            // malformed JSON throws and leaves the current ones in force.
            for (const auto& rule : json::parse(req.body)) rules.push_back(FaultRule::from_json(rule));
            std::lock_guard lock(mutex);
            faults = std::move(rules);
        } else if (req.path == "/__control/faults" && req.method == "DELETE") {
            std::lock_guard lock(mutex);
            faults.clear();
        } else if (req.path == "/__control/bytes") {
            // The body bytes served since the start or the last reset (DELETE), for the benchmarks.
            if (req.method == "DELETE") body_bytes = 0;
            // Read after a possible reset, so a DELETE is answered with the new count.
            res.set_content(json{{"body_bytes", body_bytes.load()}}.dump(), "application/json");
            return;
        } else if (req.path == "/__control/requests") {
            // Control requests never appear in this list: the dispatcher sends them here without
            // passing handle, where recording happens.
            std::lock_guard lock(mutex);
            json targets = json::array();
            for (const auto& r : requests) targets.push_back(r.target);
            res.set_content(targets.dump(), "application/json");
            return;
        } else {
            res.status = 404;
            return;
        }
        res.set_content("{}", "application/json");
    }
};

// Loads the certificate and key and registers the handlers, but binds no port; start or run does
// that. A pair that cannot be loaded throws here.
ReleaseService::ReleaseService(ServiceOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    const auto cert = impl_->options.cert_dir / (impl_->options.cert_name + ".pem");
    const auto key = impl_->options.cert_dir / (impl_->options.cert_name + ".key");
    impl_->server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!impl_->server->is_valid()) throw std::runtime_error("cannot load " + cert.string());
    auto& server = *impl_->server;
    // httplib owns and deletes the pool. A stalled or hanging request keeps its thread, so the
    // size limits how many can be under way at once.
    server.new_task_queue = [] { return new httplib::ThreadPool(24); };
    // Lets a client that reads slowly hold up a write for 120 seconds before httplib gives up on
    // it.
    server.set_write_timeout(120, 0);
    // Address reuse only: with httplib's default port sharing, a second service on the same port
    // would silently split the connections with a stale one instead of failing to start.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof yes);
        // Inherited by the accepted connections: a response's head and body written apart must not
        // wait for the client's delayed acknowledgement on a kept connection (web servers do so too).
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const void*>(&yes), sizeof yes);
    });
    // Lets a client send many requests over one connection, which the connection numbers in the
    // records then show.
    server.set_keep_alive_max_count(1000);
    const auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
        try {
            if (starts_with(req.path, "/__control/")) {
                // With control switched off these paths give 404 and are not recorded.
                if (impl_->options.control) {
                    impl_->control(req, res);
                } else {
                    res.status = 404;
                }
                return;
            }
            impl_->handle(req, res);
        } catch (const std::exception& ex) {
            // Turns exceptions such as a malformed hop count or bad JSON into a 500 with the
            // reason in its body, so the test sees the cause.
            res.status = 500;
            res.set_content(std::string("service error: ") + ex.what(), "text/plain");
        }
    };
    server.Get(".*", dispatch);
    server.Post(".*", dispatch);
    server.Delete(".*", dispatch);
}

ReleaseService::~ReleaseService() { stop(); }

void ReleaseService::start() {
    auto& server = *impl_->server;
    // Port 0 lets the system pick a free one. Binding happens before the thread starts, so the
    // port is known and a failure can be thrown to the caller.
    if (impl_->options.port == 0) {
        impl_->port = server.bind_to_any_port("127.0.0.1");
    } else {
        impl_->port = server.bind_to_port("127.0.0.1", impl_->options.port) ? impl_->options.port : -1;
    }
    if (impl_->port <= 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(impl_->options.port));
    }
    impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
    // stop() only reaches a server that is already in its loop: wait for it to get there.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Serves on the calling thread and returns only when the server stops, so stop must come from
// another thread.
void ReleaseService::run() {
    auto& server = *impl_->server;
    if (impl_->port == 0) {
        impl_->port = impl_->options.port == 0 ? server.bind_to_any_port("127.0.0.1")
                      : server.bind_to_port("127.0.0.1", impl_->options.port) ? impl_->options.port
                                                                                : -1;
    }
    if (impl_->port <= 0) throw std::runtime_error("cannot listen");
    server.listen_after_bind();
}

void ReleaseService::stop() {
    {
        // Setting the flag under the mutex keeps a wake-up from being lost: otherwise a pause
        // could test the flag, miss the notification and sleep its full time.
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    // Sleeping requests are woken before the server is stopped, because the join below waits for
    // the loop, which waits for its pool threads.
    impl_->wake.notify_all();
    if (impl_->server) impl_->server->stop();
    // joinable() is false after the first call or when start never ran, so the destructor can call
    // stop again.
    if (impl_->thread.joinable()) impl_->thread.join();
}

// 0 until a port is bound, and -1 after a failed attempt.
int ReleaseService::port() const { return impl_->port; }
std::string ReleaseService::origin() const { return impl_->origin(); }

void ReleaseService::set_faults(std::vector<FaultRule> faults) {
    std::lock_guard lock(impl_->mutex);
    impl_->faults = std::move(faults);
}

void ReleaseService::add_fault(FaultRule fault) {
    std::lock_guard lock(impl_->mutex);
    // Added at the end, so an older rule that matches the same path is used first.
    impl_->faults.push_back(std::move(fault));
}

std::vector<std::string> ReleaseService::requests() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::string> targets;
    for (const auto& r : impl_->requests) targets.push_back(r.target);
    return targets;
}

// Returns a copy made under the lock, in the order of recording; requests that arrive later do not
// change it.
std::vector<ReleaseService::Recorded> ReleaseService::recorded() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

void ReleaseService::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    // The connections stay known, so their numbering goes on and an open connection does not count
    // as new again.
    impl_->requests.clear();
}

// Counts the different client ends ever seen, including connections that have closed since.
int ReleaseService::connections() const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<int>(impl_->connections.size());
}

std::uint64_t ReleaseService::body_bytes() const { return impl_->body_bytes.load(); }

}  // namespace nerio::testing

#include "util/download/batch_download.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "util/platform/digest.h"
#include "util/base/error.h"
#include "util/base/failure_cause.h"
#include "util/platform/fs.h"
#include "util/remote/http.h"
#include "util/base/log.h"
#include "util/platform/own_program.h"
#include "util/download/resume.h"
#include "util/base/url.h"

namespace nerio {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kUnknown = ~std::uint64_t{0};

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// `keep`: open an existing file without emptying it (to go on after its first bytes).
File open_for_writing(const std::filesystem::path& path, bool keep = false) {
#ifdef _WIN32
    return File(::_wfopen(path.c_str(), keep ? L"r+b" : L"wb"));
#else
    return File(std::fopen(path.c_str(), keep ? "r+b" : "wb"));
#endif
}

// Feeds the first `size` bytes of `file` to `digest` and leaves the file positioned after them.
bool digest_prefix(std::FILE* file, std::uint64_t size, Digest& digest) {
    std::vector<char> block(1 << 16);
    while (size > 0) {
        const auto n = std::fread(block.data(), 1, static_cast<std::size_t>(std::min<std::uint64_t>(size, block.size())), file);
        if (n == 0) return false;
        digest.update(block.data(), n);
        size -= n;
    }
    return std::fseek(file, 0, SEEK_CUR) == 0;  // a read may be followed by a write only after a seek
}

// The last header of that name in the final response, as libcurl parsed it.
std::optional<std::string> last_header(CURL* easy, const char* name) {
    curl_header* header = nullptr;
    if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK) return std::nullopt;
    if (const std::size_t amount = header->amount; amount > 1 &&
        curl_easy_header(easy, name, amount - 1, CURLH_HEADER, -1, &header) != CURLHE_OK) {
        return std::nullopt;
    }
    return std::string(header->value);
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using Multi = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;

class Batch {
public:
    Batch(const std::vector<BatchFile>& files, const ProgressCallback& progress, std::stop_token stop,
          const BatchOptions& options)
        : files_(files), progress_(progress), stop_(std::move(stop)), options_(options), results_(files.size()) {}
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch() { cancel_all(); }

    std::vector<BatchResult> run() {
        if (files_.empty()) return results_;
        ensure_curl_initialised();
        multi_.reset(curl_multi_init());
        if (!multi_) throw NerioError("cannot start the downloads");
        const long at_once = static_cast<long>(std::max<std::size_t>(1, options_.at_once));
        bool ok = curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX) == CURLM_OK;
        ok = ok && curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, at_once) == CURLM_OK;
        ok = ok && curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, 2 * at_once) == CURLM_OK;
        if (!ok) throw NerioError("cannot set up the downloads");
        // A stop request wakes the loop out of its wait.
        const std::stop_callback wake(stop_, [this] { curl_multi_wakeup(multi_.get()); });
        std::size_t next = 0;
        while (!stop_.stop_requested() && !fatal_) {
            while (!halted_ && active_.size() < static_cast<std::size_t>(at_once) && next < files_.size()) {
                start(next++);
            }
            if (active_.empty() && (halted_ || next >= files_.size())) break;
            int running = 0;
            if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) throw NerioError("the downloads failed");
            int left = 0;
            bool ended = false;
            while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
                if (message->msg != CURLMSG_DONE) continue;
                char* t = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &t);
                if (t != nullptr) done(*reinterpret_cast<Transfer*>(t), message->data.result);
                ended = true;
            }
            give_up_on_silent();
            if (halted_) cancel_all();
            if (active_.empty() && (halted_ || next >= files_.size())) break;
            // A file that ended makes room: the next one is sent before waiting.
            if (ended) continue;
            if (curl_multi_poll(multi_.get(), nullptr, 0, 100, nullptr) != CURLM_OK) {
                throw NerioError("the downloads failed");
            }
        }
        cancel_all();
        if (fatal_) std::rethrow_exception(fatal_);
        return results_;
    }

private:
    struct Transfer {
        std::size_t index = 0;
        std::string shown_url;
        std::filesystem::path data_path;
        Easy easy{nullptr, &curl_easy_cleanup};
        HeaderList headers{nullptr, &curl_slist_free_all};
        char error[CURL_ERROR_SIZE] = {};
        File out;
        std::optional<Digest> digest;
        std::uint64_t written = 0;       // bytes in the data file
        std::uint64_t total = kUnknown;  // the file's size, as its whole answer gave it
        std::string validator;           // of that answer: what a request for the rest names
        std::uint64_t asked_from = 0;    // the first byte the current request asks for
        std::uint64_t brought = 0;       // bytes of the current request
        bool answered = false;           // the current request's answer has begun
        bool sent = false;               // the current request has left (asked_at: since when)
        bool head_checked = false;
        int attempts_left = 0;
        Clock::time_point asked_at{};
        Clock::time_point saved_at{};    // when the state beside the file was last written
        std::uint64_t saved = 0;         // the bytes it names
        std::string failure;             // found by a callback: the file fails, no other request
        Batch* batch = nullptr;
    };

    static size_t on_header(char*, size_t size, size_t count, void* user) {
        static_cast<Transfer*>(user)->answered = true;
        return size * count;
    }

    // libcurl is about to send the request on a connection: the answer's clock starts here, not
    // while the request waits for a connection.
    static int on_sending(void* user, char*, char*, int, int) {
        auto& t = *static_cast<Transfer*>(user);
        t.sent = true;
        t.asked_at = Clock::now();
        return CURL_PREREQFUNC_OK;
    }

    static size_t on_write(char* data, size_t size, size_t count, void* user) {
        auto& t = *static_cast<Transfer*>(user);
        return t.batch->write(t, data, size * count) ? size * count : 0;
    }

    const BatchFile& file_of(const Transfer& t) const { return files_[t.index]; }

    void start(std::size_t index) {
        const BatchFile& file = files_[index];
        auto t = std::make_unique<Transfer>();
        t->index = index;
        t->batch = this;
        t->shown_url = redact_url(file.url);
        t->data_path = partial_data_path(file.destination);
        t->attempts_left = std::max(1, options_.attempts);
        t->saved_at = Clock::now();  // a file that comes within a second needs no state
        try {
            std::error_code ec;
            const auto folder = file.destination.parent_path();
            if (!folder.empty() && !std::filesystem::is_directory(folder, ec)) {
                std::filesystem::create_directories(folder, ec);
                if (ec) throw NerioError("cannot create " + path_to_utf8(folder) + ": " + ec.message());
            }
            t->digest.emplace("sha256");
            go_on_from_earlier(*t);
            if (!t->out) t->out = open_for_writing(t->data_path);
            if (!t->out) throw NerioError("cannot write " + path_to_utf8(t->data_path) + ": " + std::strerror(errno));
            t->easy.reset(curl_easy_init());
            if (!t->easy) throw NerioError("cannot start an HTTP request (" + t->shown_url + ")");
            CURL* h = t->easy.get();
            bool ok = curl_easy_setopt(h, CURLOPT_URL, file.url.c_str()) == CURLE_OK &&
                      set_common_options(h, t->error);
            const auto set = [&](CURLoption option, auto value) {
                ok = ok && curl_easy_setopt(h, option, value) == CURLE_OK;
            };
            set(CURLOPT_PRIVATE, t.get());
            set(CURLOPT_HEADERFUNCTION, &on_header);
            set(CURLOPT_HEADERDATA, t.get());
            set(CURLOPT_WRITEFUNCTION, &on_write);
            set(CURLOPT_WRITEDATA, t.get());
            // libcurl's own stall bound: under MIN_DOWNLOAD_SPEED for `timeout` seconds in a row.
            set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(options_.timeout).count()));
            set(CURLOPT_LOW_SPEED_LIMIT, MIN_DOWNLOAD_SPEED);
            set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.timeout.count()));
            set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MAX_DOWNLOAD_BYTES));
            set(CURLOPT_PREREQFUNCTION, &on_sending);
            set(CURLOPT_PREREQDATA, t.get());
            // Over HTTPS, wait for a connection that may carry several streams (HTTP/2) rather
            // than open another; plain HTTP is HTTP/1.1 here, where waiting would only queue
            // every request behind the first answer.
            if (file.url.rfind("https://", 0) == 0) set(CURLOPT_PIPEWAIT, 1L);
            if (!ok) throw NerioError("cannot set up an HTTP request (" + t->shown_url + ")");
            // No record per file: a batch of thousands would bury the log; its caller tells the plan.
            Transfer& ref = *t;
            active_.push_back(std::move(t));
            ask(ref);
        } catch (const std::exception& ex) {
            if (!t) t = std::move(active_.back()), active_.pop_back();
            fail(*t, describe_failure(ex), false);
        }
    }

    std::string identity_of(const Transfer& t) const { return "file " + file_of(t).sha256; }

    // What an earlier call received of this file (the same digest), held from its first byte:
    // the digest takes it in, and the request asks for the rest.
    void go_on_from_earlier(Transfer& t) {
        const auto& file = file_of(t);
        if (!options_.resume) {
            discard_partial(file.destination);
            return;
        }
        const auto held = usable_partial(file.destination, identity_of(t));
        if (!held || held->ranges.size() != 1 || held->ranges.front().first != 0 ||
            (file.size && held->total != *file.size)) {
            discard_partial(file.destination);
            return;
        }
        File out = open_for_writing(t.data_path, true);
        const std::uint64_t end = held->ranges.front().end;
        if (!out || !digest_prefix(out.get(), end, *t.digest)) {
            t.digest.emplace("sha256");
            discard_partial(file.destination);
            return;
        }
        t.out = std::move(out);
        t.written = t.saved = end;
        t.total = held->total;
        t.validator = held->validator;
        count_ += end;
    }

    // The state beside the file names the bytes written (flushed to the system first), every
    // second and every few megabytes, so that a killed run loses little.
    void save_state(Transfer& t, bool now) {
        if (!options_.resume || t.validator.empty() || t.total == kUnknown || t.written == 0 || t.written == t.saved) {
            return;
        }
        if (!now && Clock::now() - t.saved_at < std::chrono::seconds(1) && t.written - t.saved < (4u << 20)) return;
        try {
            if (std::fflush(t.out.get()) != 0) return;
            write_partial_state(file_of(t).destination, {identity_of(t), t.validator, t.total, {{0, t.written}}});
            t.saved = t.written;
            t.saved_at = Clock::now();
        } catch (const std::exception& ex) {
            logger().warn("{}", ex.what());
        }
    }

    // Sends the current request: the whole file, or the rest of it after what is written.
    void ask(Transfer& t) {
        CURL* h = t.easy.get();
        t.asked_from = t.written;
        t.brought = 0;
        t.answered = false;
        t.sent = false;
        t.head_checked = false;
        t.asked_at = Clock::now();
        HeaderList list(nullptr, &curl_slist_free_all);
        auto add = [&](const std::string& line) {
            curl_slist* grown = curl_slist_append(list.get(), line.c_str());
            if (grown == nullptr) throw NerioError("out of memory");
            list.release();
            list.reset(grown);
        };
        for (const auto& [name, value] : HEADERS) add(std::string(name) + ": " + std::string(value));
        if (t.asked_from > 0) add("If-Range: " + t.validator);
        const std::string range = t.asked_from > 0 ? std::to_string(t.asked_from) + "-" : std::string();
        if (curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get()) != CURLE_OK ||
            curl_easy_setopt(h, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str()) != CURLE_OK ||
            curl_multi_add_handle(multi_.get(), h) != CURLM_OK) {
            throw NerioError("cannot send an HTTP request (" + t.shown_url + ")");
        }
        t.headers = std::move(list);
    }

    // The answer's head, before its first byte is written (or at its end, for an empty body).
    void check_head(Transfer& t) {
        CURL* h = t.easy.get();
        t.head_checked = true;
        HttpResponseHead head;
        if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &head.status) != CURLE_OK) {
            throw NerioError("cannot read the response status (" + t.shown_url + ")");
        }
        for (const char* name : {"content-length", "content-range", "etag", "last-modified", "date"}) {
            if (auto value = last_header(h, name)) head.headers.emplace_back(name, std::move(*value));
        }
        if (t.asked_from > 0 && head.status == 206) {
            check_range_answer(head, {t.asked_from, t.total}, t.total, t.shown_url);
            return;
        }
        if (head.status != 200) {
            const auto reason = reason_phrase(head.status);
            throw NerioError("HTTP " + std::to_string(head.status) + (reason.empty() ? "" : " ") +
                                 std::string(reason) + " (" + t.shown_url + ")",
                             Failure{Failure::Kind::http_status, head.status});
        }
        // The whole file (again, when the rest was asked for and the file has changed since).
        const std::uint64_t length = detail::content_length(head, t.shown_url);
        const bool has_length = head.header("content-length").has_value();
        const auto& expected = file_of(t).size;
        if (has_length && expected && length != *expected) {
            throw NerioError("the server announces " + std::to_string(length) + " bytes where " +
                                 std::to_string(*expected) + " are expected (" + t.shown_url + ")",
                             Failure{Failure::Kind::bad_reply});
        }
        // The file starts over: the state goes before a byte of it is written.
        discard_partial_state(file_of(t).destination);
        t.saved = 0;
        if (t.written > 0) {
            t.out = open_for_writing(t.data_path);
            if (!t.out)
                throw NerioError(
                    "cannot write " + path_to_utf8(t.data_path) + ": " + std::strerror(errno),
                    Failure{Failure::Kind::file_system, errno});
            count_ -= t.written;
            t.written = 0;
            t.digest.emplace("sha256");
        }
        t.total = has_length ? length : kUnknown;
        t.validator = validator_of(head);
    }

    bool write(Transfer& t, const char* data, std::size_t n) {
        try {
            if (!t.head_checked) check_head(t);
            const std::uint64_t bound = file_of(t).size.value_or(t.total != kUnknown ? t.total : MAX_DOWNLOAD_BYTES);
            if (t.written + n > bound) {
                throw NerioError("the body is longer than " + std::to_string(bound) + " bytes (" +
                                     t.shown_url + ")",
                                 Failure{Failure::Kind::too_large});
            }
            if (std::fwrite(data, 1, n, t.out.get()) != n) {
                throw NerioError(
                    "cannot write " + path_to_utf8(t.data_path) + ": " + std::strerror(errno),
                    Failure{Failure::Kind::file_system, errno});
            }
            t.digest->update(data, n);
            t.written += n;
            t.brought += n;
            count_ += n;
            save_state(t, false);
        } catch (const std::exception& ex) {
            t.failure = describe_failure(ex);
            return false;
        }
        try {
            if (progress_) progress_(count_);
        } catch (...) {
            fatal_ = std::current_exception();
            return false;
        }
        return true;
    }

    void done(Transfer& t, CURLcode code) {
        curl_multi_remove_handle(multi_.get(), t.easy.get());
        if (fatal_) return;
        if (code == CURLE_OK && t.failure.empty()) {
            try {
                if (!t.head_checked) check_head(t);
                const auto& expected = file_of(t).size;
                if ((t.total != kUnknown && t.written != t.total) || (expected && t.written != *expected)) {
                    throw NerioError("the body ended after " + std::to_string(t.written) +
                                         " bytes (" + t.shown_url + ")",
                                     Failure{Failure::Kind::cut_short});
                }
                if (std::fflush(t.out.get()) != 0) {
                    throw NerioError(
                        "cannot write " + path_to_utf8(t.data_path) + ": " + std::strerror(errno),
                        Failure{Failure::Kind::file_system, errno});
                }
                t.out.reset();
                if (t.digest->hex_final() != file_of(t).sha256) {
                    throw NerioError("the file does not match its digest (" + t.shown_url + ")",
                                     Failure{Failure::Kind::mismatch});
                }
                move_into_place(t.data_path, file_of(t).destination);
                discard_partial_state(file_of(t).destination);
                results_[t.index].ok = true;
                finish(t);
            } catch (const std::exception& ex) {
                fail(t, describe_failure(ex), true);
            }
            return;
        }
        // Cut after it brought bytes that can be named: the rest, while requests remain. A
        // transfer that stalled (libcurl's low-speed bound, a trickle included) is not asked again.
        if (t.failure.empty() && code != CURLE_OPERATION_TIMEDOUT && t.brought > 0 &&
            t.total != kUnknown && !t.validator.empty() && t.attempts_left > 1) {
            --t.attempts_left;
            try {
                ask(t);
                return;
            } catch (const std::exception& ex) {
                t.failure = describe_failure(ex);
            }
        }
        if (t.failure.empty()) {
            std::string text = t.error[0] != '\0' ? t.error : curl_easy_strerror(code);
            // A transport message never needs the query; drop it should one quote the URL.
            const std::string& url = file_of(t).url;
            if (const auto q = url.find('?'); q != std::string::npos) {
                for (auto at = text.find(url.substr(q)); at != std::string::npos; at = text.find(url.substr(q))) {
                    text.erase(at, url.size() - q);
                }
            }
            t.failure = describe_failure(Failure{Failure::Kind::transport, code},
                                         text + " (" + t.shown_url + ")");
            fail(t, t.failure, true, true);
            return;
        }
        fail(t, t.failure, true);
    }

    // Requests that have waited answer_wait for the first byte of an answer fail.
    void give_up_on_silent() {
        const auto now = Clock::now();
        for (std::size_t i = 0; i < active_.size();) {
            Transfer& t = *active_[i];
            if (t.sent && !t.answered && now - t.asked_at >= options_.answer_wait) {
                curl_multi_remove_handle(multi_.get(), t.easy.get());
                const auto seconds = std::chrono::duration<double>(options_.answer_wait).count();
                fail(t, "no answer within " + std::to_string(static_cast<int>(seconds)) + " s (" + t.shown_url + ")",
                     true, true);
                continue;  // `t` is gone; the next one took its place
            }
            ++i;
        }
    }

    // `keep`: what the file holds may serve the next call (a cut, not wrong bytes).
    void fail(Transfer& t, const std::string& why, bool log, bool keep = false) {
        if (log) logger().warn("{}", why);
        results_[t.index].failure = why;
        if (options_.stop_after_failure) halted_ = true;
        count_ -= t.written;
        finish(t, keep);
    }

    // The transfer leaves the batch. Its data file goes, unless it took its destination's place
    // or (`keep`) holds bytes the state beside it names for the next call.
    void finish(Transfer& t, bool keep = false) {
        if (keep && t.out) save_state(t, true);
        t.out.reset();
        if (!results_[t.index].ok && !(keep && options_.resume && t.saved > 0)) discard_partial(file_of(t).destination);
        for (auto it = active_.begin(); it != active_.end(); ++it) {
            if (it->get() == &t) {
                active_.erase(it);
                return;
            }
        }
    }

    void cancel_all() {
        while (!active_.empty()) {
            Transfer& t = *active_.back();
            curl_multi_remove_handle(multi_.get(), t.easy.get());
            count_ -= t.written;
            finish(t, true);
        }
    }

    const std::vector<BatchFile>& files_;
    const ProgressCallback& progress_;
    const std::stop_token stop_;
    const BatchOptions& options_;
    std::vector<BatchResult> results_;
    // Declared before the transfers: the easy handles go first, then the multi handle.
    Multi multi_{nullptr, &curl_multi_cleanup};
    std::vector<std::unique_ptr<Transfer>> active_;
    std::uint64_t count_ = 0;  // bytes of every file written so far
    bool halted_ = false;
    std::exception_ptr fatal_;
};

}  // namespace

std::vector<BatchResult> download_files(const std::vector<BatchFile>& files, const ProgressCallback& progress,
                                        std::stop_token stop, const BatchOptions& options) {
    return Batch(files, progress, std::move(stop), options).run();
}

}  // namespace nerio

/*
 * Runs HTTP transfers on one libcurl multi handle. A transfer is registered in running_ with its
 * callback, perform() moves the transfers on and hands out results, and wait() sleeps between
 * rounds, so a caller alternates the two until its callbacks have been told. fetch_alone shows
 * that cycle for a single request.
 */
#include "util/download/transfer_loop.h"

#include <curl/curl.h>

#include <optional>

#include "util/base/error.h"
#include "util/remote/http.h"

namespace nerio {

struct TransferLoop::Multi {
    Multi() {
        ensure_curl_initialised();
        handle = curl_multi_init();
    }
    ~Multi() {
        if (handle != nullptr) curl_multi_cleanup(handle);
    }
    Multi(const Multi&) = delete;
    Multi& operator=(const Multi&) = delete;
    CURLM* handle = nullptr;
};

TransferLoop::TransferLoop(std::stop_token stop, TransferLimits limits)
    : multi_(std::make_unique<Multi>()),
      // Set up before the callback can run: a stop requested already wakes the first wait.
      wake_(stop, [m = multi_.get()] { curl_multi_wakeup(m->handle); }) {
    // The stop callback holds a bare pointer to Multi. wake_ is declared after multi_ and so
    // destroyed before it, which keeps a late stop from waking a freed handle.
    CURLM* m = multi_->handle;
    bool ok =
        m != nullptr && curl_multi_setopt(m, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX) == CURLM_OK;
    if (ok && limits.per_host > 0)
        ok = curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, limits.per_host) == CURLM_OK;
    if (ok && limits.pooled > 0)
        ok = curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, limits.pooled) == CURLM_OK;
    // A throw here skips the destructor of TransferLoop, but multi_ is already built and frees the
    // handle.
    if (!ok) throw NerioError("cannot start the download");
}

TransferLoop::~TransferLoop() {
    // Transfers still running are detached while the multi handle exists, without calling their
    // callbacks.
    for (const auto& [easy, ended] : running_) curl_multi_remove_handle(multi_->handle, easy);
}

void TransferLoop::add(HttpTransfer& transfer, Ended ended) {
    void* easy = transfer.easy();
    running_.insert_or_assign(easy, std::move(ended));
    if (curl_multi_add_handle(multi_->handle, easy) != CURLM_OK) {
        // A refused handle leaves the map again, so that running_ names only handles libcurl
        // holds.
        running_.erase(easy);
        throw NerioError("cannot send an HTTP request");
    }
}

void TransferLoop::remove(HttpTransfer& transfer) {
    void* easy = transfer.easy();
    if (running_.erase(easy) > 0) curl_multi_remove_handle(multi_->handle, easy);
}

void TransferLoop::perform() {
    int running = 0;
    if (curl_multi_perform(multi_->handle, &running) != CURLM_OK)
        throw NerioError("the download failed");
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_->handle, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        const auto found = running_.find(message->easy_handle);
        if (found == running_.end()) continue;
        // The callback is moved out and its entry erased before it is called, so it may add or
        // remove transfers, even this same one, without invalidating anything used here.
        Ended ended = std::move(found->second);
        running_.erase(found);
        const CURLcode result = message->data.result;  // the message dies with the removal
        curl_multi_remove_handle(multi_->handle, message->easy_handle);
        ended(result);
    }
}

void TransferLoop::wait(std::chrono::milliseconds most) {
    if (curl_multi_poll(multi_->handle, nullptr, 0, static_cast<int>(most.count()), nullptr) !=
        CURLM_OK) {
        throw NerioError("the download failed");
    }
}

HttpResponseHead fetch_alone(const HttpRequest& request, HttpSink& sink) {
    TransferLoop loop(request.stop);
    HttpTransfer transfer(request, sink);
    // Empty means still running; a plain 0 would not do, as that is CURLE_OK.
    std::optional<int> result;
    loop.add(transfer, [&result](int code) { result = code; });
    loop.perform();
    while (!result) {
        loop.wait(std::chrono::milliseconds(100));
        loop.perform();
    }
    return transfer.finish(*result);
}

}  // namespace nerio

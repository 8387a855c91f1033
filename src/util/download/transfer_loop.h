#pragma once
// The one loop that drives libcurl's multi interface for every download: the package's parts,
// a repair, the difference's many files, the package directory's ranges. Its transfers run on
// the calling thread (observers and checks included, so nothing is locked); the multi handle's
// pool keeps connections for the next request to the same host. A stop request wakes a wait at
// once. Throws NerioError when libcurl cannot be set up or its loop fails.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <unordered_map>

namespace nerio {

class HttpSink;
class HttpTransfer;
struct HttpRequest;
struct HttpResponseHead;

struct TransferLimits {
    long per_host = 0;  // connections to one host at a time (0: libcurl's default)
    long pooled = 0;    // connections kept for reuse (0: libcurl's default)
};

class TransferLoop {
  public:
    // Told libcurl's result (a CURLcode) when the transfer has ended, on the loop's thread.
    using Ended = std::function<void(int result)>;

    explicit TransferLoop(std::stop_token stop, TransferLimits limits = {});
    ~TransferLoop();
    TransferLoop(const TransferLoop&) = delete;
    TransferLoop& operator=(const TransferLoop&) = delete;

    // The transfer runs until it ends (then `ended` hears of it) or is removed.
    void add(HttpTransfer& transfer, Ended ended);
    // Takes a transfer out before it ends: nothing more of it is heard. Harmless when it is not in.
    void remove(HttpTransfer& transfer);
    // Moves every transfer on and tells the owners of those that ended.
    void perform();
    // Waits until a socket has work, `most` has passed or a stop is requested.
    void wait(std::chrono::milliseconds most);

  private:
    struct Multi;
    std::unique_ptr<Multi> multi_;
    std::unordered_map<void*, Ended> running_;  // by easy handle
    std::stop_callback<std::function<void()>> wake_;
};

// One request on a loop of its own (the package directory's short range reads): the final head,
// or throws as http_get does.
HttpResponseHead fetch_alone(const HttpRequest& request, HttpSink& sink);

}  // namespace nerio

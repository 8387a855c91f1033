#pragma once
// Helpers shared by the tests: temporary folders, a working-directory switch, a log capture and
// the local release service on a temporary release folder.

#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "release_service.h"

namespace nerio::testing {

// A fresh folder under the system's temporary folder, removed with its content at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

// Changes the working directory for the life of the object.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::filesystem::path& to);
    ~ScopedCwd();

private:
    std::filesystem::path before_;
};

void write_file(const std::filesystem::path& path, std::string_view bytes);

// The protection key of the test build (never the user's own: the build names its folder),
// damaged for the life of the object and restored afterwards, sound whatever an earlier run left
// (one killed inside this scope, a key damaged otherwise). Tests that use it hold the exclusive
// lock of the test build, so no other test needs the key meanwhile.
class DamagedKey {
public:
    DamagedKey();
    ~DamagedKey();
    DamagedKey(const DamagedKey&) = delete;
    DamagedKey& operator=(const DamagedKey&) = delete;
    static std::filesystem::path key_file();

private:
    std::filesystem::path saved_;
};
std::string read_file(const std::filesystem::path& path);

// Records what the process-wide logger writes while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    struct Record {
        std::string level;  // "info", "error"
        std::string message;
    };
    std::vector<Record> records() const;
    std::vector<std::string> messages(const std::string& level) const;

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
};

// A plain-HTTP server on loopback that answers every connection with fixed bytes, for the
// responses the real service's library will not send (a malformed length, no answer at all).
class RawHttpServer {
public:
    // `response` is written after the request's head; with `hold`, the connection is kept open
    // without a word until the server ends; so is one whose request head holds `hold_when`.
    explicit RawHttpServer(std::string response, bool hold = false, std::string hold_when = {});
    ~RawHttpServer();
    std::string url(const std::string& path) const;

private:
    int listener_ = -1;
    int port_ = 0;
    std::string response_;
    bool hold_;
    std::string hold_when_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The folder holding the test CA, made on first use.
std::filesystem::path certificate_dir();

// The local release service over a temporary release folder, on a port chosen when it starts.
// With `own_port` it is the build's own service: the local build's addresses (in this process,
// and in every program started while it lives, through the build's port file) name it.
class LocalService {
public:
    explicit LocalService(bool own_port = true, std::string cert_name = "server");
    ~LocalService();
    LocalService(const LocalService&) = delete;
    LocalService& operator=(const LocalService&) = delete;
    ReleaseService& service() { return *service_; }
    ReleaseService* operator->() { return service_.get(); }
    const std::filesystem::path& root() const { return root_.path(); }
    std::string origin() const { return service_->origin(); }
    std::string url(const std::string& path) const { return origin() + path; }
    // Writes a file of the release folder (resources/api.json, mirrorchyan.json, ...).
    void put(const std::string& rel, std::string_view bytes) const;
    // The value of one header (name in lower case) in each request whose target contains
    // `target_part`, in arrival order; "" where a request had none.
    std::vector<std::string> header_of_requests(std::string_view target_part, std::string_view name) const;

private:
    void start(std::string cert_name);
    bool own_port_;
    TempDir root_;
    std::unique_ptr<ReleaseService> service_;
};

// The lowercase hexadecimal SHA-256 of bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace nerio::testing

/*
 * Gives the tests scoped fixtures and small file, hash and HTTP helpers. Each fixture sets up its
 * resource in the constructor and undoes it in the destructor, so objects that build on each other
 * must end in reverse order. LocalService sits on top of the rest: it serves a TempDir, takes its
 * certificates from certificate_dir and publishes its port with write_file. State outside the
 * objects is changed too: the working directory, the logger's sinks, the port file and the test
 * build's key.
 */
#include "test_support.h"

#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "certs.h"
#include "encryption/user_key.h"
#include "util/base/log.h"

namespace nerio {
// The local build's addresses name the port given here (see const/endpoints.cpp).
void use_local_port(int port);
}  // namespace nerio

namespace nerio::testing {

TempDir::TempDir() {
    std::random_device device;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate =
            base / ("nerio-test-" + std::to_string(::getpid()) + "-" + std::to_string(device()));
        // False means that the name is already taken, which is the one case worth another random
        // number; other failures throw from here.
        if (std::filesystem::create_directory(candidate)) {
            // Canonical, so that paths compare equal to what the program computes from its cwd.
            path_ = std::filesystem::canonical(candidate);
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary folder");
}

// The owner's permissions come back first, because a test may have taken them from the folder and
// its entries could not be removed then. Only the top folder is treated so. Errors go to `ec`,
// since a destructor must not throw.
TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

// `before_` is read before the body switches folders. Nested switches must end innermost first, or
// the wrong folder is restored.
ScopedCwd::ScopedCwd(const std::filesystem::path& to) : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(to);
}

ScopedCwd::~ScopedCwd() {
    std::error_code ec;
    std::filesystem::current_path(before_, ec);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    // A bare file name has an empty parent, for which there is nothing to create.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Returns the bytes unchanged. An empty file gives "": inserting nothing sets the fail bit of
// `out`, which str() ignores.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<Record> copy() {
        // This is the base class's mutex, which it holds while it calls sink_it_; so a copy never
        // sees a half-added record, and sink_it_ must not lock it again.
        std::lock_guard lock(mutex_);
        return records_;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // Level and payload are views into the logger's memory, so both are copied by length
        // before the call returns.
        records_.push_back({std::string(spdlog::level::to_string_view(msg.level).data(),
                                        spdlog::level::to_string_view(msg.level).size()),
                            std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

  private:
    std::vector<Record> records_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { logger().sinks().push_back(sink_); }

LogCapture::~LogCapture() {
    auto& sinks = logger().sinks();
    // Compares pointers, so only this capture's sink goes and nested captures keep theirs.
    std::erase(sinks, sink_);
}

std::vector<LogCapture::Record> LogCapture::records() const { return sink_->copy(); }

std::vector<std::string> LogCapture::messages(const std::string& level) const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
        if (r.level == level) out.push_back(r.message);
    }
    return out;
}

// Binds with port 0, so the system picks a free port, which getsockname then reports for url().
// The thread starts last, once every member it reads is set, and serves one connection at a time.
RawHttpServer::RawHttpServer(std::string response, bool hold, std::string hold_when)
    : response_(std::move(response)), hold_(hold), hold_when_(std::move(hold_when)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0) {
        throw std::runtime_error("raw server: cannot listen");
    }
    socklen_t size = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
        std::vector<int> held;
        while (!stopping_) {
            pollfd p{listener_, POLLIN, 0};
            // The wait ends after 50 ms without a connection, so that the loop looks at
            // `stopping_` again.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            if (hold_) {
                held.push_back(conn);
                continue;
            }
            std::string head;
            char buffer[4096];
            // A head may arrive in pieces. The search runs over all bytes so far, so an end mark
            // split between two reads is still found. A client that stops sending early gets the
            // response too.
            while (head.find("\r\n\r\n") == std::string::npos) {
                const auto n = ::recv(conn, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                head.append(buffer, static_cast<std::size_t>(n));
            }
            // The empty check matters: an empty string is found in every head, so each connection
            // would be held.
            if (!hold_when_.empty() && head.find(hold_when_) != std::string::npos) {
                held.push_back(conn);
                continue;
            }
            ::send(conn, response_.data(), response_.size(), MSG_NOSIGNAL);
            ::shutdown(conn, SHUT_WR);
            ::close(conn);
        }
        for (int fd : held) ::close(fd);
    });
}

RawHttpServer::~RawHttpServer() {
    stopping_ = true;
    // Joined before the listener closes, so the thread never polls a closed descriptor.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
}

std::string RawHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::filesystem::path certificate_dir() {
    const std::filesystem::path dir = NERIO_TEST_CA_DIR;
    ensure_certificates(dir);
    return dir;
}

LocalService::LocalService(bool fixed_port, std::string cert_name) : own_port_(fixed_port) {
    start(std::move(cert_name));
}

// The body runs before the members go, so the port file disappears while the service still exists.
// `service_` is then destroyed before `root_`, the folder it serves.
LocalService::~LocalService() {
    if (!own_port_) return;
    // Later runs find no service rather than whatever may take this port next.
    std::error_code ec;
    std::filesystem::remove(NERIO_TEST_PORT_FILE, ec);
    use_local_port(0);
}

void LocalService::start(std::string cert_name) {
    ServiceOptions options;
    options.root = root_.path();
    options.cert_dir = certificate_dir();
    options.cert_name = std::move(cert_name);
    options.port = 0;  // any free port: two runs at once on one machine never meet
    service_ = std::make_unique<ReleaseService>(options);
    service_->start();
    if (!own_port_) return;
    // The build's own service: the program started by a test finds it through the port file, and
    // this process's addresses name it from now on.
    const std::filesystem::path file = NERIO_TEST_PORT_FILE;
    // Written under a name of this process and then renamed, so a reader finds the old port or the
    // whole new one, never a partial file.
    const auto staged = file.string() + "." + std::to_string(::getpid());
    write_file(staged, std::to_string(service_->port()) + "\n");
    std::filesystem::permissions(staged, std::filesystem::perms(0644));
    std::filesystem::rename(staged, file);
    use_local_port(service_->port());
}

void LocalService::put(const std::string& rel, std::string_view bytes) const {
    write_file(root_.path() / rel, bytes);
}

std::filesystem::path DamagedKey::key_file() { return UserKeyProtector::default_key_file(); }

namespace {

// Tries the key by protecting one character. This also makes a key where the file is missing,
// which the constructor below relies on.
bool sound_key(const std::filesystem::path& key) {
    return UserKeyProtector(key).protect("x", std::nullopt, std::nullopt).has_value();
}

}  // namespace

DamagedKey::DamagedKey() {
    const auto key = key_file();
    // The position 0 makes this a prefix test: a key outside the test build's folder stops here,
    // before anything is moved.
    if (key.string().rfind(NERIO_TEST_BIN_DIR, 0) != 0)
        throw std::runtime_error("not the test build's key: " + key.string());
    std::filesystem::create_directories(key.parent_path());
    saved_ = key.string() + ".saved";
    // A run that died inside this scope left its damaged key and the sound one beside it: the
    // saved one is the key, whatever the file now holds.
    if (std::filesystem::exists(saved_)) std::filesystem::rename(saved_, key);
    // Made first if no test made it yet, so that there is a key to damage; one damaged some other
    // way is made anew (the tests' key protects nothing that outlives a test).
    if (!sound_key(key)) {
        std::filesystem::remove(key);
        if (!sound_key(key))
            throw std::runtime_error("cannot make the test build's key: " + key.string());
    }
    // The sound key is set aside before the damaged one is written, so a run killed between the
    // two steps leaves the `.saved` file from which the next one recovers.
    std::filesystem::rename(key, saved_);
    write_file(key, "short");
}

DamagedKey::~DamagedKey() {
    std::error_code ec;
    // The rename replaces the damaged file in one step.
    std::filesystem::rename(saved_, key_file(), ec);
}

std::vector<std::string> LocalService::header_of_requests(std::string_view target_part,
                                                          std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& request : service_->recorded()) {
        if (request.target.find(target_part) == std::string::npos) continue;
        std::string value;
        // Names are compared exactly. Of a header sent twice, the last value counts.
        for (const auto& [key, found] : request.headers) {
            if (key == name) value = found;
        }
        values.push_back(value);
    }
    return values;
}

// Each byte gives two digits, high half first: 0xba becomes 11 and 10, so "ba", the start of the
// digest of "abc".
std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[32];
    EVP_Digest(bytes.data(), bytes.size(), digest, nullptr, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : digest) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

}  // namespace nerio::testing

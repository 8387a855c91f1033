// Compiled once per binary: the production build and the local one used by the tests and the demo
// pass different addresses in from CMake.
#include "const/constants.h"

#ifndef NERIO_MIRRORCHYAN_ORIGIN
#error "the build must define the endpoint macros"
#endif

#ifdef NERIO_LOCAL_PORT_FILE
#include <fstream>
#include <string>
#endif

namespace nerio {
namespace {

// The texts as the build names them.
constexpr std::string_view kMirrorchyanOrigin = NERIO_MIRRORCHYAN_ORIGIN;
constexpr std::string_view kResourceBaseUrl = NERIO_RESOURCE_BASE_URL;
constexpr std::string_view kCodeHostOrigin = NERIO_CODE_HOST_ORIGIN;
constexpr std::string_view kGithubOwner = NERIO_GITHUB_OWNER;
constexpr std::string_view kResourceMirrorOrigin = NERIO_RESOURCE_MIRROR_ORIGIN;
constexpr std::string_view kDefaultProxy = NERIO_DEFAULT_PROXY;
constexpr std::string_view kCaBundle = NERIO_CA_BUNDLE;
constexpr std::string_view kKeyDir = NERIO_KEY_DIR;
constexpr std::string_view kVersionUrl =
    NERIO_MIRRORCHYAN_ORIGIN
    "/api/resources/NerioSuite/latest?current_version=v{version}&cdk={cdk}"
    "&user_agent=NerioUpdater&channel={channel}";
constexpr std::string_view kApiUrl = NERIO_RESOURCE_BASE_URL "api.json";
constexpr std::string_view kHashUrl = NERIO_RESOURCE_BASE_URL "hash.json";
constexpr std::string_view kAnnouncementUrl = NERIO_RESOURCE_BASE_URL "announcement.json";
constexpr std::string_view kGithubUrl =
    NERIO_CODE_HOST_ORIGIN "/" NERIO_GITHUB_OWNER
    "/NerioSuite/releases/download/{version}/NerioSuite_{version}.zip";
constexpr std::string_view kResourceFileUrl = NERIO_RESOURCE_MIRROR_ORIGIN "/Nerio/{filename}";
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/58.0.3029.110 Safari/537.36";
constexpr std::string_view kReferer = NERIO_CODE_HOST_ORIGIN "/";
constexpr std::string_view kAcceptLanguage = "zh-CN,zh;q=0.8,en;q=0.6";

#ifndef NERIO_LOCAL_PORT_FILE

constexpr std::array<Header, 3> kHeaders{{
    {"User-Agent", kUserAgent},
    {"Referer", kReferer},
    {"Accept-Language", kAcceptLanguage},
}};

}  // namespace

const std::string_view& MIRRORCHYAN_ORIGIN = kMirrorchyanOrigin;
const std::string_view& RESOURCE_BASE_URL = kResourceBaseUrl;
const std::string_view& CODE_HOST_ORIGIN = kCodeHostOrigin;
const std::string_view& GITHUB_OWNER = kGithubOwner;
const std::string_view& RESOURCE_MIRROR_ORIGIN = kResourceMirrorOrigin;
const std::string_view& DEFAULT_PROXY = kDefaultProxy;
const std::string_view& CA_BUNDLE = kCaBundle;
const std::string_view& KEY_DIR = kKeyDir;
constexpr std::string_view kNoMovePause{};
const std::string_view& MOVE_PAUSE_FILE = kNoMovePause;
const std::string_view& VERSION_URL = kVersionUrl;
const std::string_view& API_URL = kApiUrl;
const std::string_view& HASH_URL = kHashUrl;
const std::string_view& ANNOUNCEMENT_URL = kAnnouncementUrl;
const std::string_view& GITHUB_URL = kGithubUrl;
const std::string_view& RESOURCE_FILE_URL = kResourceFileUrl;
const std::array<Header, 3>& HEADERS = kHeaders;

#else

// The build of the tests and the demo: its addresses name "{port}", the loopback port of the
// local release service, which a service started for this build folder writes to the build's
// port file. Read once at start; the tests' own process sets it with use_local_port.
struct Local {
    Local();
    std::string texts[16];
    std::string_view views[16];
    std::array<Header, 3> headers;

    void fill(int port) {
        static constexpr std::string_view kTemplates[16] = {
            kMirrorchyanOrigin, kResourceBaseUrl, kCodeHostOrigin, kGithubOwner, kResourceMirrorOrigin,
            kDefaultProxy,      kCaBundle,        kKeyDir,         kVersionUrl,  kApiUrl,
            kHashUrl,           kAnnouncementUrl, kGithubUrl,      kResourceFileUrl, kReferer, kUserAgent};
        const std::string port_text = std::to_string(port);
        for (int i = 0; i < 16; ++i) {
            std::string text(kTemplates[i]);
            for (auto at = text.find("{port}"); at != std::string::npos; at = text.find("{port}", at)) {
                text.replace(at, 6, port_text);
            }
            texts[i] = std::move(text);
            views[i] = texts[i];
        }
        headers = {{{"User-Agent", views[15]}, {"Referer", views[14]}, {"Accept-Language", kAcceptLanguage}}};
    }
};

// No service has written the file: a port where nothing listens (the discard service's, which no
// test machine runs), so that a run without a service fails to connect rather than reaching
// whatever else listens on the machine.
constexpr int kNoService = 9;

int port_of_file() {
    std::ifstream in(NERIO_LOCAL_PORT_FILE);
    int port = 0;
    if (!(in >> port) || port <= 0 || port > 65535) return kNoService;
    return port;
}

Local::Local() { fill(port_of_file()); }

// Filled before every other object of the program is made: some use the addresses when they are
// made (the settings' defaults name the default prefix).
Local kLocal __attribute__((init_priority(101)));

}  // namespace

void use_local_port(int port) { kLocal.fill(port > 0 ? port : kNoService); }

const std::string_view& MIRRORCHYAN_ORIGIN = kLocal.views[0];
const std::string_view& RESOURCE_BASE_URL = kLocal.views[1];
const std::string_view& CODE_HOST_ORIGIN = kLocal.views[2];
const std::string_view& GITHUB_OWNER = kLocal.views[3];
const std::string_view& RESOURCE_MIRROR_ORIGIN = kLocal.views[4];
const std::string_view& DEFAULT_PROXY = kLocal.views[5];
const std::string_view& CA_BUNDLE = kLocal.views[6];
const std::string_view& KEY_DIR = kLocal.views[7];
constexpr std::string_view kMovePause = "NerioUpdate.test-pause";
const std::string_view& MOVE_PAUSE_FILE = kMovePause;
const std::string_view& VERSION_URL = kLocal.views[8];
const std::string_view& API_URL = kLocal.views[9];
const std::string_view& HASH_URL = kLocal.views[10];
const std::string_view& ANNOUNCEMENT_URL = kLocal.views[11];
const std::string_view& GITHUB_URL = kLocal.views[12];
const std::string_view& RESOURCE_FILE_URL = kLocal.views[13];
const std::array<Header, 3>& HEADERS = kLocal.headers;

#endif

}  // namespace nerio

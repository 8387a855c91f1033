// Compiled once per binary: the production build and the local one used by the tests and the demo
// pass different addresses in from CMake.
#include "const/constants.h"

#ifndef NERIO_MIRRORCHYAN_ORIGIN
#error "the build must define the endpoint macros"
#endif

namespace nerio {

const std::string_view MIRRORCHYAN_ORIGIN = NERIO_MIRRORCHYAN_ORIGIN;
const std::string_view RESOURCE_BASE_URL = NERIO_RESOURCE_BASE_URL;
const std::string_view CODE_HOST_ORIGIN = NERIO_CODE_HOST_ORIGIN;
const std::string_view GITHUB_OWNER = NERIO_GITHUB_OWNER;
const std::string_view RESOURCE_MIRROR_ORIGIN = NERIO_RESOURCE_MIRROR_ORIGIN;
const std::string_view DEFAULT_PROXY = NERIO_DEFAULT_PROXY;
const std::string_view CA_BUNDLE = NERIO_CA_BUNDLE;
const std::string_view KEY_DIR = NERIO_KEY_DIR;

const std::string_view VERSION_URL =
    NERIO_MIRRORCHYAN_ORIGIN
    "/api/resources/NerioSuite/latest?current_version=v{version}&cdk={cdk}"
    "&user_agent=NerioUpdater&channel={channel}";
const std::string_view API_URL = NERIO_RESOURCE_BASE_URL "api.json";
const std::string_view HASH_URL = NERIO_RESOURCE_BASE_URL "hash.json";
const std::string_view ANNOUNCEMENT_URL = NERIO_RESOURCE_BASE_URL "announcement.json";
const std::string_view GITHUB_URL =
    NERIO_CODE_HOST_ORIGIN "/" NERIO_GITHUB_OWNER
    "/NerioSuite/releases/download/{version}/NerioSuite_{version}.zip";
const std::string_view RESOURCE_FILE_URL = NERIO_RESOURCE_MIRROR_ORIGIN "/Nerio/{filename}";

const std::array<Header, 3> HEADERS{{
    {"User-Agent",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/58.0.3029.110 Safari/537.36"},
    {"Referer", NERIO_CODE_HOST_ORIGIN "/"},
    {"Accept-Language", "zh-CN,zh;q=0.8,en;q=0.6"},
}};

}  // namespace nerio

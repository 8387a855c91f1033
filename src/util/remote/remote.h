#pragma once
// The remote services: JSON documents on the resource host and the update service's query.
// Throws NerioError; no error text carries a query, so the CDK never appears in one.

#include <chrono>
#include <string>
#include <string_view>

#include "const/constants.h"
#include "util/base/json_text.h"

namespace nerio {

// The "data" record of the update service's reply.
struct VersionResponseData {
    std::string version_name;
    long long version_number = 0;
    std::string url;
    std::string sha256;
    std::string channel;
    std::string os;
    std::string arch;
    std::string update_type;
    long long filesize = 0;
    long long cdk_expired_time = 0;  // Unix seconds; 0: none given
    std::string release_note;        // Markdown

    // From a JSON value: null (or absent) gives the defaults; in an object each field takes its
    // member, and a member that is absent, null or of another type leaves the default.
    static VersionResponseData from_json(const Json& value);

    // VersionResponseData(version_name='…', version_number=0, …) in field order.
    std::string to_string() const;

    bool operator==(const VersionResponseData&) const = default;
};

struct VersionResponseBody {
    long long code = 0;
    std::string msg;
    VersionResponseData data;
};

// GET a JSON document within a total time limit. Fails on a transport failure, the time limit, a
// status of 400 or above, a media type other than application/json or */*+json, a body over
// 16 MiB, or a body that is not JSON. An empty or blank body gives null.
Json get(std::string_view url, std::chrono::seconds timeout = GET_TIMEOUT);

// The update query for the installed version, the CDK and the channel. Fails as get() does, and
// when the reply is not an object or its "data" is neither an object nor null. The service's
// code is returned, not judged.
VersionResponseBody get_remote_version();

// The update query's address for these values, each percent-encoded.
std::string version_url(std::string_view version, std::string_view cdk, std::string_view channel);

// A Python-style repr of a text: single quotes unless it holds one and no double quote,
// backslash escapes for the backslash, the quote and characters that are not printable.
std::string quoted_text(std::string_view text);

// The mirror address of an installation file named as in the manifest.
std::string resource_file_url(std::string_view filename);

}  // namespace nerio

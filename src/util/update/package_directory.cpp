#include "util/update/package_directory.h"

#include <array>

#include "const/constants.h"
#include "util/base/error.h"
#include "util/base/url.h"
#include "util/download/download.h"
#include "util/download/resume.h"
#include "util/download/transfer_loop.h"
#include "util/platform/crc32.h"
#include "util/remote/http.h"

namespace nerio {
namespace {

// The end of central directory record (22 bytes and a comment of up to 65535), and the zip64
// locator that may stand right before it.
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kEntrySignature = 0x02014b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kLocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kEntrySize = 46;
// What the first request asks for: the end record with the longest comment and the zip64 parts,
// and with them most packages' whole directory.
constexpr std::uint64_t kFirstTail = 256u << 10;

std::uint64_t little(std::string_view bytes, std::size_t at, std::size_t width) {
    if (at + width > bytes.size()) throw NerioError("更新包目录不完整");
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value |= std::uint64_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

bool is_ascii(std::string_view text) {
    for (const unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

struct Layout {
    std::uint64_t entries = 0, offset = 0, size = 0;
};

// Where the directory is, from the end records in `tail` (which ends the archive).
Layout find_layout(std::string_view tail, std::uint64_t tail_offset) {
    if (tail.size() < kEndSize) throw NerioError("更新包过小，不是 zip 文件");
    // The last end signature whose comment reaches exactly the archive's end.
    std::size_t at = tail.size() - kEndSize + 1;
    for (;;) {
        if (at-- == 0) throw NerioError("更新包中没有 zip 目录");
        if (little(tail, at, 4) == kEndSignature &&
            at + kEndSize + little(tail, at + 20, 2) == tail.size())
            break;
    }
    if (little(tail, at + 4, 2) != 0 || little(tail, at + 6, 2) != 0)
        throw NerioError("更新包是分卷 zip 文件");
    Layout layout{little(tail, at + 10, 2), little(tail, at + 16, 4), little(tail, at + 12, 4)};
    const bool zip64 =
        layout.entries == 0xffff || layout.offset == 0xffffffff || layout.size == 0xffffffff;
    if (at >= kLocatorSize && little(tail, at - kLocatorSize, 4) == kZip64LocatorSignature) {
        const std::uint64_t record = little(tail, at - kLocatorSize + 8, 8);
        if (record < tail_offset || record - tail_offset + kZip64EndSize > tail.size()) {
            throw NerioError("更新包的 zip64 目录记录不在读取的范围内");
        }
        const auto r = static_cast<std::size_t>(record - tail_offset);
        if (little(tail, r, 4) != kZip64EndSignature)
            throw NerioError("更新包的 zip64 目录记录无效");
        layout = {little(tail, r + 32, 8), little(tail, r + 48, 8), little(tail, r + 40, 8)};
    } else if (zip64) {
        throw NerioError("更新包缺少 zip64 目录记录");
    }
    return layout;
}

// The UTF-8 name of an entry: flagged as UTF-8, plain ASCII, or the Info-ZIP Unicode path field.
std::string entry_name(std::string_view raw, std::uint64_t flags, std::string_view extra) {
    if ((flags & 0x800) != 0 || is_ascii(raw)) return std::string(raw);
    for (std::size_t at = 0; at + 4 <= extra.size();) {
        const auto id = little(extra, at, 2), size = little(extra, at + 2, 2);
        if (at + 4 + size > extra.size()) break;
        if (id == 0x7075 && size >= 5 && little(extra, at + 4, 1) == 1) {
            const std::string_view field = extra.substr(at + 4, size);
            if (static_cast<std::uint32_t>(little(field, 1, 4)) ==
                crc32_update(0, raw.data(), raw.size())) {
                return std::string(field.substr(5));
            }
        }
        at += 4 + size;
    }
    throw NerioError("更新包中的文件名编码无法识别");
}

std::vector<PackageEntry> parse_entries(std::string_view directory, std::uint64_t count) {
    std::vector<PackageEntry> files;
    std::size_t at = 0;
    for (std::uint64_t n = 0; n < count; ++n) {
        if (little(directory, at, 4) != kEntrySignature) throw NerioError("更新包目录已损坏");
        const auto flags = little(directory, at + 8, 2);
        const auto crc = static_cast<std::uint32_t>(little(directory, at + 16, 4));
        std::uint64_t size = little(directory, at + 24, 4);
        const auto name_size = little(directory, at + 28, 2),
                   extra_size = little(directory, at + 30, 2),
                   comment_size = little(directory, at + 32, 2);
        const auto end = at + kEntrySize + name_size + extra_size + comment_size;
        if (end > directory.size()) throw NerioError("更新包目录不完整");
        const auto raw = directory.substr(at + kEntrySize, name_size);
        const auto extra = directory.substr(at + kEntrySize + name_size, extra_size);
        if ((flags & 0x1) != 0) throw NerioError("更新包中有加密的文件");
        if (size == 0xffffffff) {
            // The zip64 field holds the original size first when the header's is saturated.
            bool found = false;
            for (std::size_t e = 0; e + 4 <= extra.size();) {
                const auto id = little(extra, e, 2), field = little(extra, e + 2, 2);
                if (id == 0x0001 && field >= 8) {
                    size = little(extra, e + 4, 8);
                    found = true;
                    break;
                }
                e += 4 + field;
            }
            if (!found) throw NerioError("更新包目录缺少 zip64 大小");
        }
        auto name = entry_name(raw, flags, extra);
        if (!name.empty() && name.back() != '/') files.push_back({std::move(name), size, crc});
        at = end;
    }
    if (at != directory.size()) throw NerioError("更新包目录的长度与其条目不符");
    return files;
}

// Takes the answer to one range request whole, and nothing beyond it. A total of 0 asks for the
// last `asked.end` bytes of an archive of unknown size: the answer's Content-Range gives it.
class RangeSink final : public HttpSink {
  public:
    RangeSink(ByteRange asked, std::uint64_t total, std::string shown_url)
        : asked_(asked), total_(total), shown_url_(std::move(shown_url)) {}
    bool on_head(const HttpResponseHead& head) override {
        if (total_ == 0) {
            // The last bytes: a 206 names them and the total; a whole answer is the archive.
            const auto range = parse_content_range(head.header("content-range").value_or(""));
            if (head.status == 206 && range && range->total > 0) {
                total_ = range->total;
                asked_ = {total_ - std::min(total_, asked_.end), total_};
            } else if (head.status == 200) {
                const auto length = parse_whole_number(head.header("content-length").value_or(""));
                if (!length || *length > asked_.end)
                    throw NerioError("the server did not answer the range asked");
                total_ = *length;
                asked_ = {0, total_};
                return true;
            } else {
                throw NerioError("the server did not answer the range asked (HTTP " +
                                 std::to_string(head.status) + ", " + shown_url_ + ")");
            }
        }
        if (head.status == 206) {
            check_range_answer(head, asked_, total_, shown_url_);
        } else if (head.status != 200 || asked_.first != 0) {
            // A whole answer is taken only where the whole archive was asked for.
            throw NerioError("the server did not answer the range asked (HTTP " +
                             std::to_string(head.status) + ", " + shown_url_ + ")");
        }
        return true;
    }
    bool on_body(std::string_view bytes) override {
        if (body_.size() + bytes.size() > asked_.size())
            throw NerioError("the answer is longer than the range asked");
        body_.append(bytes);
        return true;
    }
    std::string take() {
        if (body_.size() != asked_.size())
            throw NerioError("the answer is shorter than the range asked");
        return std::move(body_);
    }
    ByteRange asked() const { return asked_; }
    std::uint64_t total() const { return total_; }

  private:
    ByteRange asked_;
    std::uint64_t total_;
    std::string shown_url_;
    std::string body_;
};

// The bytes `asked` of the archive at `url` of `total` bytes; with a total of 0, the last
// `asked.end` bytes (`asked` and `total` then become what they were).
std::string fetch_range(const std::string& url, ByteRange& asked, std::uint64_t& total,
                        std::stop_token stop) {
    HttpRequest request = file_request(url, std::move(stop));
    request.headers.emplace_back("Range", total == 0 ? "bytes=-" + std::to_string(asked.end)
                                                     : "bytes=" + std::to_string(asked.first) +
                                                           "-" + std::to_string(asked.end - 1));
    request.total_timeout = API_TIMEOUT;
    request.max_body_bytes = asked.size();
    RangeSink sink(asked, total, redact_url(url));
    fetch_alone(request, sink);
    auto body = sink.take();
    asked = sink.asked();
    total = sink.total();
    return body;
}

}  // namespace

TailParse parse_package_tail(std::string_view tail, std::uint64_t tail_offset,
                             std::uint64_t archive_bytes) {
    if (tail_offset + tail.size() != archive_bytes) throw NerioError("更新包目录的读取范围有误");
    const auto layout = find_layout(tail, tail_offset);
    if (layout.offset > archive_bytes || layout.size > archive_bytes - layout.offset) {
        throw NerioError("更新包目录的位置超出文件");
    }
    if (layout.size > MAX_DOCUMENT_BYTES) throw NerioError("更新包目录过大");
    TailParse parsed;
    parsed.directory.archive_bytes = archive_bytes;
    if (layout.offset < tail_offset) {
        parsed.needs_from = layout.offset;
        return parsed;
    }
    const auto from = static_cast<std::size_t>(layout.offset - tail_offset);
    parsed.directory.files =
        parse_entries(tail.substr(from, static_cast<std::size_t>(layout.size)), layout.entries);
    return parsed;
}

PackageDirectory read_package_directory(const std::string& url, std::uint64_t archive_bytes,
                                        std::stop_token stop) {
    ByteRange asked =
        archive_bytes == 0
            ? ByteRange{0, kFirstTail}
            : ByteRange{archive_bytes - std::min(archive_bytes, kFirstTail), archive_bytes};
    std::string tail = fetch_range(url, asked, archive_bytes, stop);
    std::uint64_t fetched = tail.size();
    auto parsed = parse_package_tail(tail, asked.first, archive_bytes);
    if (parsed.needs_from) {
        // A large directory: the rest of it, joined to what came first.
        ByteRange rest{*parsed.needs_from, asked.first};
        if (archive_bytes - rest.first > MAX_DOCUMENT_BYTES + kFirstTail)
            throw NerioError("更新包目录过大");
        tail = fetch_range(url, rest, archive_bytes, stop) + tail;
        fetched += rest.size();
        parsed = parse_package_tail(tail, rest.first, archive_bytes);
        if (parsed.needs_from) throw NerioError("更新包目录已损坏");
    }
    parsed.directory.fetched_bytes = fetched;
    return std::move(parsed.directory);
}

}  // namespace nerio

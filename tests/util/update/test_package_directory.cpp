// The package's zip directory, read from the archive's end: archives written here byte by byte
// (the forms 7-Zip and other tools write), and read over the local release service.
#include <gtest/gtest.h>

#include "test_support.h"
#include "util/base/url.h"
#include "util/platform/crc32.h"
#include "util/update/package_directory.h"

namespace nerio {
namespace {

using testing::FaultRule;
using testing::LocalService;

void put16(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put32(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

struct ZipFile {
    std::string name{}, content{};
    std::uint16_t flags = 0x800;  // names in UTF-8
    std::string extra{};          // central directory extra field
    bool zip64_size = false;      // the size in a zip64 field, the header's saturated
};

struct ZipShape {
    std::size_t comment = 0;  // bytes of archive comment
    bool zip64_end = false;   // zip64 end record and locator
    std::uint16_t disk = 0;   // the end record's disk number
};

// A stored (uncompressed) archive: local headers with their data, the directory, the end records.
std::string make_archive(const std::vector<ZipFile>& files, ZipShape shape = {}) {
    std::string out, directory;
    for (const auto& f : files) {
        const auto crc = crc32_update(0, f.content.data(), f.content.size());
        const auto offset = out.size();
        put32(out, 0x04034b50);
        put16(out, 20), put16(out, f.flags), put16(out, 0), put16(out, 0), put16(out, 0);
        put32(out, crc), put32(out, f.content.size()), put32(out, f.content.size());
        put16(out, f.name.size()), put16(out, 0);
        out += f.name + f.content;
        std::string extra = f.extra;
        if (f.zip64_size) {
            put16(extra, 1), put16(extra, 16), put64(extra, f.content.size()),
                put64(extra, f.content.size());
        }
        put32(directory, 0x02014b50);
        put16(directory, 45), put16(directory, 20), put16(directory, f.flags), put16(directory, 0);
        put16(directory, 0), put16(directory, 0), put32(directory, crc);
        put32(directory, f.zip64_size ? 0xffffffff : f.content.size());
        put32(directory, f.zip64_size ? 0xffffffff : f.content.size());
        put16(directory, f.name.size()), put16(directory, extra.size()), put16(directory, 0);
        put16(directory, 0), put16(directory, 0), put32(directory, 0), put32(directory, offset);
        directory += f.name + extra;
    }
    const auto directory_at = out.size();
    out += directory;
    if (shape.zip64_end) {
        const auto record_at = out.size();
        put32(out, 0x06064b50), put64(out, 44), put16(out, 45), put16(out, 45), put32(out, 0),
            put32(out, 0);
        put64(out, files.size()), put64(out, files.size()), put64(out, directory.size()),
            put64(out, directory_at);
        put32(out, 0x07064b50), put32(out, 0), put64(out, record_at), put32(out, 1);
    }
    put32(out, 0x06054b50), put16(out, shape.disk), put16(out, 0);
    put16(out, shape.zip64_end ? 0xffff : files.size()),
        put16(out, shape.zip64_end ? 0xffff : files.size());
    put32(out, shape.zip64_end ? 0xffffffff : directory.size()),
        put32(out, shape.zip64_end ? 0xffffffff : directory_at);
    put16(out, shape.comment);
    out += std::string(shape.comment, 'c');
    return out;
}

std::vector<PackageEntry> parse_whole(const std::string& archive) {
    const auto parsed = parse_package_tail(archive, 0, archive.size());
    EXPECT_FALSE(parsed.needs_from.has_value());
    return parsed.directory.files;
}

// The directory of `make_archive(files)` moved to the archive's first byte, `filler` bytes
// between it and the end record (a damaged or hand-made package).
std::string directory_first(const std::vector<ZipFile>& files, std::size_t filler) {
    const auto archive = make_archive(files);
    const auto end = archive.substr(archive.size() - 22);
    const auto le32 = [&](std::size_t at) {
        std::uint64_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= std::uint64_t(static_cast<unsigned char>(end[at + i])) << (8 * i);
        return v;
    };
    std::string out = archive.substr(le32(16), le32(12)) + std::string(filler, '\0');
    std::string record = end;
    record.replace(16, 4, std::string(4, '\0'));  // the directory's offset: 0
    return out + record;
}

TEST(PackageDirectory, Crc32KnownAnswer) {
    EXPECT_EQ(crc32_update(0, "123456789", 9), 0xcbf43926u);
    // Continued piece by piece as in one call.
    EXPECT_EQ(crc32_update(crc32_update(0, "1234", 4), "56789", 5), 0xcbf43926u);
}

// Each form gives the same files (folders left out) with their sizes and CRC-32s.
TEST(PackageDirectory, EveryFormOfTheDirectoryGivesItsFiles) {
    const std::string text = "新版本的内容";
    std::string unicode_path;  // Info-ZIP's Unicode path field for a name not flagged as UTF-8
    {
        const std::string raw = "legacy-\xb4.txt";
        std::string field;
        field.push_back(1);
        put32(field, crc32_update(0, raw.data(), raw.size()));
        field += "说明.txt";
        put16(unicode_path, 0x7075), put16(unicode_path, field.size());
        unicode_path += field;
    }
    struct Case {
        const char* name;
        std::vector<ZipFile> files;
        ZipShape shape;
        std::vector<std::string> expected_names;
    };
    const std::vector<Case> cases = {
        {"plain, with a folder entry",
         {{"资源/", ""}, {"资源/说明.txt", text}, {"Nerio.exe", "exe"}},
         {},
         {"资源/说明.txt", "Nerio.exe"}},
        {"the longest comment", {{"a.txt", "a"}}, {65535}, {"a.txt"}},
        {"zip64 records and sizes", {{"big.bin", text, 0x800, {}, true}}, {0, true}, {"big.bin"}},
        {"a name in the Unicode path field",
         {{"legacy-\xb4.txt", text, 0, unicode_path}},
         {},
         {"说明.txt"}},
        {"an ASCII name without the UTF-8 flag", {{"plain.txt", text, 0}}, {}, {"plain.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto files = parse_whole(make_archive(c.files, c.shape));
        ASSERT_EQ(files.size(), c.expected_names.size());
        std::size_t at = 0;
        for (const auto& f : c.files) {
            if (f.name.ends_with('/')) continue;
            EXPECT_EQ(files[at].name, c.expected_names[at]);
            EXPECT_EQ(files[at].size, f.content.size());
            EXPECT_EQ(files[at].crc32, crc32_update(0, f.content.data(), f.content.size()));
            ++at;
        }
    }
    // A comment whose text holds an end signature that does not end the archive is skipped.
    auto archive = make_archive({{"a.txt", "a"}}, {30});
    archive.replace(archive.size() - 30, 4, "PK\x05\x06");
    EXPECT_EQ(parse_whole(archive).size(), 1u);
}

TEST(PackageDirectory, WhatIsNoSingleWholeArchiveIsRefused) {
    const auto good = make_archive({{"a.txt", "a"}, {"b.txt", "b"}});
    std::string encrypted_flag = make_archive({{"a.txt", "a", 0x801}});
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"no end record", good.substr(0, good.size() - 22)},
        {"too short", "PK"},
        {"a second disk", make_archive({{"a.txt", "a"}}, {0, false, 1})},
        {"an encrypted file", encrypted_flag},
        {"a name in no known encoding", make_archive({{"bad-\xb4.txt", "x", 0}})},
        {"a directory cut short", good.substr(0, 30) + good.substr(good.size() - 22)},
    };
    for (const auto& [name, archive] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(parse_package_tail(archive, 0, archive.size()), std::exception);
    }
    // The tail must end the archive.
    EXPECT_THROW(parse_package_tail(good, 0, good.size() + 1), std::exception);
}

// Over HTTP: the end first; a directory larger than that end comes with a second request for the
// rest of it. Only the bytes asked, of an archive of the size given, are taken.
TEST(PackageDirectory, TheEndIsReadWithRangesAndALargeDirectoryWithOneMore) {
    LocalService local;
    std::vector<ZipFile> files;
    for (int i = 0; i < 6000; ++i)
        files.push_back({"folder/file-" + std::to_string(i) + ".txt", std::to_string(i)});
    const auto archive = make_archive(files);
    local.put("releases/v1/big.zip", archive);
    const auto url = local.url("/mirrorchyan/download/v1/big.zip");
    const auto directory = read_package_directory(url, archive.size(), {});
    ASSERT_EQ(directory.files.size(), files.size());
    EXPECT_EQ(directory.files.back().name, "folder/file-5999.txt");
    EXPECT_EQ(directory.archive_bytes, archive.size());
    const auto ranges = local.header_of_requests("big.zip", "range");
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0], "bytes=" + std::to_string(archive.size() - (256u << 10)) + "-" +
                             std::to_string(archive.size() - 1));
    EXPECT_LT(directory.fetched_bytes, archive.size());

    // A directory at the archive's first byte, beyond the first range: read from byte 0, never
    // taken for an empty one.
    const std::vector<ZipFile> two{{"Nerio.exe", "exe"}, {"资源/说明.txt", "说明"}};
    const auto first = directory_first(two, 300u << 10);
    const auto parsed =
        parse_package_tail(std::string_view(first).substr(1000), 1000, first.size());
    ASSERT_TRUE(parsed.needs_from.has_value());
    EXPECT_EQ(*parsed.needs_from, 0u);
    EXPECT_TRUE(parsed.directory.files.empty());
    local.put("releases/v1/first.zip", first);
    const auto at_zero =
        read_package_directory(local.url("/mirrorchyan/download/v1/first.zip"), first.size(), {});
    ASSERT_EQ(at_zero.files.size(), 2u);
    EXPECT_EQ(at_zero.files[1].name, "资源/说明.txt");
    EXPECT_EQ(at_zero.fetched_bytes, first.size());

    // A size other than the server's, and a server that sends the whole archive, are refused.
    EXPECT_THROW(read_package_directory(url, archive.size() + 10, {}), std::exception);
    auto whole = FaultRule::on("/mirrorchyan/download/v1/big.zip");
    whole.ignore_range = true;
    local->set_faults({whole});
    EXPECT_THROW(read_package_directory(url, archive.size(), {}), std::exception);
}

}  // namespace
}  // namespace nerio

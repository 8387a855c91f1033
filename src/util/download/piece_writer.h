#pragma once
// A handle of its own on a download's data file for each connection: pieces are written where
// they belong (pwrite, or a seek and a write on Windows). Throws NerioError (a file-system
// failure) when the file cannot be opened or written.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace nerio {

class PieceWriter {
  public:
    explicit PieceWriter(const std::filesystem::path& path);
    PieceWriter(const PieceWriter&) = delete;
    PieceWriter& operator=(const PieceWriter&) = delete;
    ~PieceWriter();

    void write_at(std::uint64_t offset, std::string_view bytes);
    void truncate();  // empties the file

  private:
    [[noreturn]] void fail() const;

    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace nerio

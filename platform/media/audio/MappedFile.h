#pragma once
// A whole file's bytes, memory-mapped read-only (or read into memory when mapping is not
// possible). The bytes stay valid for the object's life even if the file is removed, but touching
// mapped pages of a file that another process truncates kills the process (SIGBUS): bytes that are
// read while the file may change go through readAt, which sees a shorter file as an error.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>

namespace platform::media {

class MappedFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class MappedFile {
 public:
  // Throws MappedFileError when the file cannot be opened or read.
  static std::shared_ptr<const MappedFile> open(const std::filesystem::path& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  bool isMapped() const { return mapped_; }
  const std::filesystem::path& path() const { return path_; }

  // Reads `count` bytes at `offset` (within size()) from the file itself. Throws MappedFileError,
  // naming the file, when they can no longer be read (the file shrank or failed).
  void readAt(std::uint64_t offset, void* destination, std::size_t count) const;
  // Up to `count` bytes at `offset`, fewer at the file's current end; throws on read errors.
  std::size_t readUpTo(std::uint64_t offset, void* destination, std::size_t count) const;

 private:
  MappedFile() = default;
  std::filesystem::path path_;
  int fd_ = -1;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
  std::unique_ptr<std::uint8_t[]> copy_;
};

}  // namespace platform::media

#pragma once
// SHA-1 and SHA-256 digests as lower-case hex.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::crypto {

// A digest fed piece by piece, for bytes that are seen once as they stream past.
class Hasher {
 public:
  enum class Algorithm { sha1, sha256 };
  explicit Hasher(Algorithm algorithm);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void update(std::string_view data);
  // Lower-case hex of everything fed so far; the hasher then starts over.
  std::string finishHex();

 private:
  Algorithm algorithm_;
  void* context_;
};

std::string sha256Hex(std::string_view data);
std::string sha1Hex(std::string_view data);
// Streams the file; nothing when it cannot be read.
std::optional<std::string> sha256OfFile(const std::filesystem::path& path);
// The git blob id: SHA-1 over "blob <size>\0" followed by the content.
std::optional<std::string> gitBlobSHA1OfFile(const std::filesystem::path& path);

}  // namespace platform::crypto

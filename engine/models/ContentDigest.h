#pragma once
// The content identifier a listing publishes for a file (the SHA-256 of a large file, the git blob
// SHA-1 of a small one), computed over the bytes as they arrive so a download needs no second pass.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/models/DownloadTypes.h"
#include "platform/crypto/Digest.h"

namespace corva {

class ContentDigest {
 public:
  // `publishedSize`: the size the listing gives, or -1 when it gives none.
  ContentDigest(ContentID expected, int64_t publishedSize);

  // Starts over for a body whose first `offset` bytes already lie in `file` (read here, once).
  // `totalSize` is the whole content's size as the response announces it, or -1; a git blob id
  // needs the size up front, and the published one is preferred.
  void begin(const std::filesystem::path& file, int64_t offset, int64_t totalSize);
  void update(std::string_view data);
  // The identifier of everything fed since `begin`, or nothing when it could not be computed on the
  // way (a git blob of unknown size, an unreadable prefix).
  std::optional<std::string> finish();

  const ContentID& expected() const { return expected_; }
  bool matches(const std::string& actual) const;

 private:
  ContentID expected_;
  int64_t publishedSize_;
  std::unique_ptr<platform::crypto::Hasher> hasher_;
  bool usable_ = false;
};

// The identifier of a whole file on disk (one pass); nothing when it cannot be read.
std::optional<std::string> contentDigestOfFile(const std::filesystem::path& file, ContentID::Kind kind);

// Whether the file's content has the published identifier.
bool contentMatches(const std::filesystem::path& file, const ContentID& id);

}  // namespace corva

/*
 * Hashes a download while it arrives and compares the result with the published identifier.
 * begin() picks the algorithm and feeds in the bytes already on disk, update() adds each new
 * piece, and finish() yields the hex text once. A flag shared by the three drops out when the hash
 * cannot be right, and finish() then returns nothing.
 */
#include "engine/models/ContentDigest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "engine/models/StoreSupport.h"

namespace corva {

ContentDigest::ContentDigest(ContentID expected, int64_t publishedSize)
    : expected_(std::move(expected)), publishedSize_(publishedSize) {
  // Lowered once here, since matches() lowers only the other side.
  expected_.value = store::lowercased(expected_.value);
}

void ContentDigest::begin(const std::filesystem::path& file, int64_t offset, int64_t totalSize) {
  const bool blob = expected_.kind == ContentID::Kind::gitBlobSHA1;
  if (publishedSize_ >= 0) totalSize = publishedSize_;
  hasher_ = std::make_unique<platform::crypto::Hasher>(blob ? platform::crypto::Hasher::Algorithm::sha1
                                                            : platform::crypto::Hasher::Algorithm::sha256);
  // Git hashes a blob with its length in front, so 12 bytes of content start with "blob 12" and a
  // null byte; SHA-256 needs no length.
  usable_ = !blob || totalSize >= 0;
  if (!usable_) return;
  if (blob) {
    std::string header = "blob " + std::to_string(totalSize);
    header.push_back('\0');
    hasher_->update(header);
  }
  if (offset <= 0) return;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    usable_ = false;
    return;
  }
  std::vector<char> buffer(1 << 20);
  int64_t left = offset;
  while (left > 0) {
    ssize_t n = ::read(fd, buffer.data(), static_cast<size_t>(std::min<int64_t>(left, buffer.size())));
    if (n < 0 && errno == EINTR) continue;
    // End of file before `offset` bytes counts as a failure too, as the hash would miss part of
    // the prefix.
    if (n <= 0) {
      usable_ = false;
      break;
    }
    hasher_->update(std::string_view(buffer.data(), static_cast<size_t>(n)));
    left -= n;
  }
  ::close(fd);
}

void ContentDigest::update(std::string_view data) {
  if (usable_ && hasher_) hasher_->update(data);
}

std::optional<std::string> ContentDigest::finish() {
  if (!usable_ || !hasher_) return std::nullopt;
  // A second call returns nothing until begin() runs again.
  usable_ = false;
  return hasher_->finishHex();
}

bool ContentDigest::matches(const std::string& actual) const { return store::lowercased(actual) == expected_.value; }

std::optional<std::string> contentDigestOfFile(const std::filesystem::path& file, ContentID::Kind kind) {
  return kind == ContentID::Kind::lfsSHA256 ? platform::crypto::sha256OfFile(file)
                                            : platform::crypto::gitBlobSHA1OfFile(file);
}

bool contentMatches(const std::filesystem::path& file, const ContentID& id) {
  auto digest = contentDigestOfFile(file, id.kind);
  return digest && store::lowercased(*digest) == store::lowercased(id.value);
}

}  // namespace corva

/*
 * Computes SHA-1 and SHA-256 digests with OpenSSL's EVP interface and returns them as lowercase
 * hex. Strings are hashed in one call, files in blocks, and Hasher takes its input piece by piece.
 * All three follow the same order of init, updates and final, and end in hex().
 */
#include "platform/crypto/Digest.h"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

namespace platform::crypto {
namespace {

// Owns one context for the length of a call, so early returns release it too. Pass it by
// reference, since a copy would free the same context twice.
struct Ctx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(ctx); }
};

std::string hex(const unsigned char* data, unsigned size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned i = 0; i < size; ++i) {
    // High four bits first: the byte 0xa7 becomes "a7".
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

std::string finish(Ctx& c) {
  // Large enough for any EVP digest; size then reports the bytes really written, 20 for SHA-1 and
  // 32 for SHA-256.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_DigestFinal_ex(c.ctx, md, &size);
  return hex(md, size);
}

std::string digest(const EVP_MD* md, std::string_view data) {
  Ctx c;
  EVP_DigestInit_ex(c.ctx, md, nullptr);
  EVP_DigestUpdate(c.ctx, data.data(), data.size());
  return finish(c);
}

// Returns nullopt when the file cannot be opened, sized or read to its end, so a partial digest is
// never handed out.
std::optional<std::string> digestFile(const EVP_MD* md, const std::filesystem::path& path, std::string_view prefix,
                                      bool withBlobHeader) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return std::nullopt;
  Ctx c;
  EVP_DigestInit_ex(c.ctx, md, nullptr);
  // Git hashes a header before the content: the prefix, the size in decimal and a zero byte. A
  // 12-byte file starts with "blob 12" and that zero.
  if (withBlobHeader) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::nullopt;
    std::string header(prefix);
    header += std::to_string(size);
    header.push_back('\0');
    EVP_DigestUpdate(c.ctx, header.data(), header.size());
  }
  // A fixed 1 MiB buffer keeps memory use independent of file size.
  std::vector<char> buffer(1 << 20);
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), f.get())) > 0) EVP_DigestUpdate(c.ctx, buffer.data(), n);
  // fread returns 0 both at the end and on an error; only ferror tells them apart.
  if (std::ferror(f.get())) return std::nullopt;
  return finish(c);
}

}  // namespace

Hasher::Hasher(Algorithm algorithm) : algorithm_(algorithm), context_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), algorithm == Algorithm::sha1 ? EVP_sha1() : EVP_sha256(),
                    nullptr);
}

Hasher::~Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Hasher::update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data.data(), data.size());
}

std::string Hasher::finishHex() {
  auto* ctx = static_cast<EVP_MD_CTX*>(context_);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_DigestFinal_ex(ctx, md, &size);
  // A finalized context takes no more data until it is initialized again, so this readies the
  // Hasher for a new message.
  EVP_DigestInit_ex(ctx, algorithm_ == Algorithm::sha1 ? EVP_sha1() : EVP_sha256(), nullptr);
  return hex(md, size);
}

std::string sha256Hex(std::string_view data) { return digest(EVP_sha256(), data); }
std::string sha1Hex(std::string_view data) { return digest(EVP_sha1(), data); }
std::optional<std::string> sha256OfFile(const std::filesystem::path& path) {
  return digestFile(EVP_sha256(), path, {}, false);
}
std::optional<std::string> gitBlobSHA1OfFile(const std::filesystem::path& path) {
  return digestFile(EVP_sha1(), path, "blob ", true);
}

}  // namespace platform::crypto

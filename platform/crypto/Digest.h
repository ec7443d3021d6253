#pragma once
// SHA-1 and SHA-256 digests as lower-case hex.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::crypto {

std::string sha256Hex(std::string_view data);
std::string sha1Hex(std::string_view data);
// Streams the file; nothing when it cannot be read.
std::optional<std::string> sha256OfFile(const std::filesystem::path& path);
// The git blob id: SHA-1 over "blob <size>\0" followed by the content.
std::optional<std::string> gitBlobSHA1OfFile(const std::filesystem::path& path);

}  // namespace platform::crypto

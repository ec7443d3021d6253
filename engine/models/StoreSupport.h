#pragma once
// Small helpers shared by the model store's files.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/shared/AppLogger.h"

namespace corva::store {

// The logger every cache and download message goes to.
const AppLogger& logger();

// The whole file, or nothing when it cannot be read.
std::optional<std::string> readFile(const std::filesystem::path& path);
// The whole of a small file the store keeps for itself (a record, a validator), or nothing when it
// is missing, a link, not a regular file or larger than `maxBytes`: such a file was not written by
// the store, and reading it could hang (a FIFO) or take all the memory (a link to /dev/zero).
std::optional<std::string> readOwnFile(const std::filesystem::path& path, size_t maxBytes);

std::string trimmed(std::string_view text);  // ASCII white space and line breaks at both ends
std::string lowercased(std::string text);    // ASCII letters

// Writes through a temporary file in the same folder and a rename, so readers see the old or the
// new content, never a part. Throws std::filesystem::filesystem_error.
void writeFileAtomically(const std::filesystem::path& path, const std::string& data);

}  // namespace corva::store

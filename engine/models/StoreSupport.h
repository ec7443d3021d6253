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

std::string trimmed(std::string_view text);  // ASCII white space and line breaks at both ends
std::string lowercased(std::string text);    // ASCII letters

// Writes through a temporary file in the same folder and a rename, so readers see the old or the
// new content, never a part. Throws std::filesystem::filesystem_error.
void writeFileAtomically(const std::filesystem::path& path, const std::string& data);

}  // namespace corva::store

#pragma once
// Checks of the networks kept in the source tree (models/<folder>/SHA256SUMS) against the copies
// the build placed for the programs.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "platform/crypto/Digest.h"
#include "tests/support/TestSupport.h"

namespace vantrel::testing {

// Every built copy is byte for byte the one recorded, and the record names exactly `expected`.
inline void expectBuiltNetworksMatchTheRecord(const std::string& folder, const std::set<std::string>& expected) {
  namespace fs = std::filesystem;
  const fs::path record = fs::path(VANTREL_SOURCE_DIR) / "models" / folder / "SHA256SUMS";
  std::istringstream lines(readFile(record));
  std::set<std::string> names;
  std::string digest, name;
  while (lines >> digest >> name) {
    names.insert(name);
    const fs::path built = fs::path(VANTREL_BUILD_DIR) / "share/vantrel-av/models" / name;
    EXPECT_EQ(platform::crypto::sha256OfFile(built), std::optional<std::string>(digest)) << built;
  }
  EXPECT_EQ(names, expected) << record;
}

}  // namespace vantrel::testing

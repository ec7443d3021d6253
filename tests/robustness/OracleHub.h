#pragma once
// One hub folder with both oracle model sets, written once per test program and served by each
// suite's own local-hub.
#include <filesystem>

#include "tests/generators/oracle-asr/OracleAsr.h"
#include "tests/generators/oracle-sortformer/OracleSortformer.h"
#include "tests/support/TestSupport.h"

namespace vantrel::robustness {

class OracleHubRoot {
 public:
  static OracleHubRoot& shared() {
    static OracleHubRoot h;
    return h;
  }
  std::filesystem::path root() const { return dir_.path() / "hub"; }

 private:
  OracleHubRoot() : dir_("vantrel-robust-hub") {
    vantrel::oracle::writeOracleAsrHubRepository(root());
    vantrel::oracle::writeOracleHubRepository(root());
  }
  testing::TempDir dir_;
};

}  // namespace vantrel::robustness

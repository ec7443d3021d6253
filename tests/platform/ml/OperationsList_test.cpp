// OPERATIONS.md stays true: every kernel is listed, every listed status matches the runtime, and
// an operation called tested is named in a test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "platform/ml/graph/Graph.h"

namespace {
// A file that cannot be opened yields an empty string rather than an error, so the caller has to
// check for that.
std::string slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
}  // namespace

TEST(OperationsList, MatchesTheRegisteredKernelsAndTests) {
  std::string src = VANTREL_SOURCE_DIR;
  std::string doc = slurp(src + "/platform/ml/OPERATIONS.md");
  ASSERT_FALSE(doc.empty());
  std::string tests;
  // The iteration does not descend into subdirectories, so a name used only in a test there does
  // not count.
  for (const auto& e : std::filesystem::directory_iterator(src + "/tests/platform/ml"))
    if (e.path().filename().string().find("_test.cpp") != std::string::npos &&
        e.path().filename() != "OperationsList_test.cpp" && e.path().filename() != "RealProgram_test.cpp")
      tests += slurp(e.path().string());
  // The middle cell is optional and holds a single alphanumeric word: both "| `relu` | missing |"
  // and "| `relu` | ios17 | missing |" match. Rows spaced differently are skipped silently.
  std::regex row(R"(\| `([a-z0-9_]+)` \|(?: [A-Za-z0-9]+ \|)? (implemented and tested|implemented|missing) \|)");
  std::set<std::string> listed;
  for (auto it = std::sregex_iterator(doc.begin(), doc.end(), row); it != std::sregex_iterator(); ++it) {
    std::string op = (*it)[1], status = (*it)[2];
    listed.insert(op);
    // const counts as implemented even without a registered kernel.
    bool kernel = platform::ml::hasKernel(op) || op == "const";
    if (status == "missing") {
      EXPECT_FALSE(kernel) << op << " has a kernel but is listed as missing";
    } else {
      EXPECT_TRUE(kernel) << op << " is listed as " << status << " but has no kernel";
    }
    if (status == "implemented and tested" && op != "const") {
      // The closing quote or parenthesis keeps a longer name from matching: "add_n" does not vouch
      // for add.
      EXPECT_TRUE(tests.find("\"" + op + "\"") != std::string::npos || tests.find("= " + op + "(") != std::string::npos)
          << op << " is listed as tested but no test names it";
    }
  }
  // Guards against a changed table format, where few or no rows match and the loop above checks
  // almost nothing.
  EXPECT_GT(listed.size(), 150u);
  for (const auto& k : platform::ml::kernelNames())
    EXPECT_TRUE(listed.count(k)) << k << " is missing from OPERATIONS.md";
}

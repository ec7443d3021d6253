#pragma once
// What every run of the tool must look like, whatever it was given.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "tests/support/process/RunProcess.h"

namespace vantrel::robustness {

// Status 0 with one JSON document and a line feed on standard output and nothing on standard
// error, or status 1 with nothing on standard output and one "vantrel-av: " line on standard error,
// which the engine's mirrored warnings and errors ("[HH:mm:ss] [WARN] [CorvaAudio.X] ...") may
// precede.
inline ::testing::AssertionResult oneReport(const testing::ProcessOutcome& o) {
  auto fail = [&](const std::string& why) {
    return ::testing::AssertionFailure() << why << " (status " << o.status << ", stdout \"" << o.out << "\", stderr \""
                                         << o.err << "\")";
  };
  if (o.status == 0) {
    if (!o.err.empty()) return fail("success with text on standard error");
    if (o.out.empty() || o.out.find('\n') != o.out.size() - 1) return fail("success without exactly one line");
    if (!nlohmann::json::accept(o.out)) return fail("success with a document that is not JSON");
    return ::testing::AssertionSuccess();
  }
  if (o.status != 1) return fail("neither status 0 nor 1");
  if (!o.out.empty()) return fail("failure with text on standard output");
  if (o.err.empty() || o.err.back() != '\n') return fail("failure without a complete error line");
  size_t last = o.err.rfind('\n', o.err.size() - 2);
  size_t start = last == std::string::npos ? 0 : last + 1;
  if (o.err.compare(start, 12, "vantrel-av: ") != 0) return fail("last line is not the error line");
  for (size_t at = 0; at < start;) {
    size_t end = o.err.find('\n', at);
    std::string line = o.err.substr(at, end - at);
    const bool mirrored =
        line.size() > 10 && line[0] == '[' && line[9] == ']' &&
        (line.compare(10, 20, " [WARN] [CorvaAudio.") == 0 || line.compare(10, 21, " [ERROR] [CorvaAudio.") == 0 ||
         line.compare(10, 21, " [FAULT] [CorvaAudio.") == 0);
    if (!mirrored) return fail("a line before the error line that is not a mirrored engine message");
    at = end + 1;
  }
  return ::testing::AssertionSuccess();
}

// The error line itself (the last line of standard error, without its line feed).
inline std::string errorLine(const testing::ProcessOutcome& o) {
  if (o.err.empty()) return "";
  size_t last = o.err.rfind('\n', o.err.size() - 2);
  std::string line = o.err.substr(last == std::string::npos ? 0 : last + 1);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

}  // namespace vantrel::robustness

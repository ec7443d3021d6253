// vantrel-av-export FORMAT RESULT.json [--out FILE] [--file-id ID]
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/export/Formats.h"
#include "tools/results/ResultReading.h"
#include "tools/results/ToolIo.h"

using namespace vantrel;

namespace {

constexpr const char* kProgram = "vantrel-av-export";
constexpr const char* kUsage =
    "usage: vantrel-av-export srt|vtt|rttm|ctm|json RESULT.json|- [--out FILE] [--file-id ID]";

std::string fileIdFor(const std::string& input, const std::optional<std::string>& given) {
  if (given) {
    std::string problem = fileIdProblem(*given);
    if (!problem.empty()) throw ToolError("--file-id: " + problem);
    return *given;
  }
  if (input == "-") throw ToolError("a result read from standard input needs --file-id");
  std::string id = std::filesystem::path(input).stem().string();
  if (!fileIdProblem(id).empty())
    throw ToolError(input + ": the file name gives no usable file id (it is empty or has spaces); pass --file-id");
  return id;
}

int run(int argc, char** argv) {
  std::vector<bool> used(static_cast<size_t>(argc), false);
  auto out = optionValue(argc, argv, "--out", used);
  auto givenId = optionValue(argc, argv, "--file-id", used);
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    if (used[static_cast<size_t>(i)]) continue;
    std::string a = argv[i];
    if (a.size() > 1 && a[0] == '-') throw ToolError("unknown option " + a + "; " + kUsage);
    positional.push_back(a);
  }
  if (positional.size() != 2) throw ToolError(kUsage);
  auto format = exportFormatNamed(positional[0]);
  if (!format) throw ToolError("unknown format " + positional[0] + "; " + kUsage);
  const std::string& input = positional[1];

  std::string fileId = needsFileId(*format) ? fileIdFor(input, givenId) : "";
  std::string document = readInput(input);
  std::string bytes;
  try {
    Transcript t = parseTranscript(document);
    switch (*format) {
      case ExportFormat::srt: bytes = toSrt(t); break;
      case ExportFormat::vtt: bytes = toVtt(t); break;
      case ExportFormat::rttm: bytes = toRttm(t, fileId); break;
      case ExportFormat::ctm: bytes = toCtm(t, fileId); break;
      case ExportFormat::json: bytes = std::move(document); break;
    }
  } catch (const ResultError& e) {
    throw ToolError(inputName(input) + ": " + e.what());
  }
  writeOutput(bytes, out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed reader of standard output is reported as a write error, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    reportError(kProgram, e.what());
    return 1;
  }
}

// vantrel-av-report MEDIA --transcribe T.json [--faces F.json] [--text X.json] [--masks DIR
// [--masks-start S]] --out report.html
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/report/ReportData.h"
#include "tools/report/ReportPage.h"
#include "tools/results/ToolIo.h"

using namespace vantrel;

namespace {

constexpr const char* kProgram = "vantrel-av-report";
constexpr const char* kUsage =
    "usage: vantrel-av-report MEDIA --transcribe T.json [--faces F.json] [--text X.json] [--masks DIR "
    "[--masks-start S]] --out report.html";

double seconds(const std::string& text, const char* option) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !std::isfinite(v) || v < 0)
    throw ToolError(std::string(option) + " needs a number of seconds, not \"" + text + "\"");
  return v;
}

int run(int argc, char** argv) {
  std::vector<bool> used(static_cast<size_t>(argc), false);
  ReportInputs in;
  auto transcribe = optionValue(argc, argv, "--transcribe", used);
  in.faces = optionValue(argc, argv, "--faces", used);
  in.text = optionValue(argc, argv, "--text", used);
  in.masksDir = optionValue(argc, argv, "--masks", used);
  auto masksStart = optionValue(argc, argv, "--masks-start", used);
  auto out = optionValue(argc, argv, "--out", used);
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    if (used[static_cast<size_t>(i)]) continue;
    std::string a = argv[i];
    if (a.size() > 1 && a[0] == '-') throw ToolError("unknown option " + a + "; " + kUsage);
    positional.push_back(a);
  }
  if (positional.size() != 1 || !transcribe || !out) throw ToolError(kUsage);
  if (masksStart && !in.masksDir) throw ToolError("--masks-start goes with --masks; " + std::string(kUsage));
  in.media = positional[0];
  in.transcribe = *transcribe;
  in.out = *out;
  if (masksStart) in.masksStart = seconds(*masksStart, "--masks-start");

  std::string data = buildReportData(in);
  writeOutput(renderReportPage(std::filesystem::path(in.media).filename().string(), data), in.out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    reportError(kProgram, e.what());
    return 1;
  }
}

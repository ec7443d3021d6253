// vantrel-av-report MEDIA --transcribe T.json [--faces F.json] [--text X.json] [--masks DIR
// [--masks-start S]] --out report.html
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/companion/Companion.h"
#include "tools/companion/ToolIo.h"
#include "tools/report/ReportData.h"
#include "tools/report/ReportPage.h"

using namespace vantrel;

namespace {

constexpr const char* kProgram = "vantrel-av-report";
// Kept to one line because it is thrown as error text; kHelp repeats the same options with line
// breaks, so change both together.
constexpr const char* kUsage =
    "usage: vantrel-av-report MEDIA --transcribe T.json [--faces F.json] [--text X.json] [--masks DIR "
    "[--masks-start S]] --out report.html";

constexpr const char* kHelp =
    "usage: vantrel-av-report MEDIA --transcribe T.json [--faces F.json] [--text X.json] [--masks DIR\n"
    "                         [--masks-start S]] --out report.html\n"
    "Writes one self-contained HTML page showing a recording's vantrel-av results.\n"
    "\n"
    "  MEDIA             the recording; the page links it by its path relative to the page\n"
    "  --transcribe T    a transcribe result: speaker lanes and the transcript\n"
    "  --faces F         a faces result: boxes on preview frames and the mouth measure\n"
    "  --text X          a text result: text lines on preview frames\n"
    "  --masks DIR       the folder a masks run wrote\n"
    "  --masks-start S   the --start those masks were made with (default 0)\n"
    "  --out FILE        the page to write\n"
    "  --help, --version\n";

// The whole text must parse: "12.5" gives 12.5, while "12.5s" stops at the "s" and throws. Empty
// text needs its own test, since strtod then leaves end on the terminator. "nan", "inf" and the
// overflowing "1e999" do parse, and isfinite rejects them.
double seconds(const std::string& text, const char* option) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !std::isfinite(v) || v < 0)
    throw ToolError(std::string(option) + " needs a number of seconds, not \"" + text + "\"");
  return v;
}

int run(int argc, char** argv) {
  // Comes before the required arguments are checked, so --help works alone.
  if (auto status = companion::answerStandardOptions(argc, argv, kProgram, kHelp)) return *status;
  Arguments args(argc, argv);
  ReportInputs in;
  auto transcribe = args.option("--transcribe");
  in.faces = args.option("--faces");
  in.text = args.option("--text");
  in.masksDir = args.option("--masks");
  auto masksStart = args.option("--masks-start");
  auto out = args.option("--out");
  std::vector<std::string> positional = args.positional(kUsage);
  if (positional.size() != 1 || !transcribe || !out) throw ToolError(kUsage);
  if (masksStart && !in.masksDir) throw ToolError("--masks-start goes with --masks; " + std::string(kUsage));
  in.media = positional[0];
  in.transcribe = *transcribe;
  in.out = *out;
  // Without the option, masksStart keeps its default of 0, as the help text says.
  if (masksStart) in.masksStart = seconds(*masksStart, "--masks-start");

  std::vector<std::string> inputs{in.media, in.transcribe};
  for (const auto& extra : {in.faces, in.text})
    if (extra) inputs.push_back(*extra);
  // Must come before writeOutput, whose rename would replace a recording or result file that --out
  // also names.
  refuseInputAsOutput(in.out, inputs);
  // The data is complete before anything is written, so an input that makes this throw leaves an
  // existing page as it was.
  std::string data = buildReportData(in);
  // Only the last path component becomes the title: "talks/a.mp4" gives "a.mp4".
  writeOutput(renderReportPage(std::filesystem::path(in.media).filename().string(), data), in.out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // run catches nothing itself, so its ToolErrors leave through this lambda into runTool.
  return runTool(kProgram, [&] { return run(argc, argv); });
}

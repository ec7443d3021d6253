// vantrel-av-export FORMAT RESULT.json [--out FILE] [--file-id ID]
#include <filesystem>
#include <string>
#include <vector>

#include "tools/companion/Companion.h"
#include "tools/export/Formats.h"
#include "av/records/ResultReading.h"
#include "tools/companion/ToolIo.h"

using namespace vantrel;

namespace {

constexpr const char* kProgram = "vantrel-av-export";
constexpr const char* kUsage =
    "usage: vantrel-av-export srt|vtt|rttm|ctm|json RESULT.json|- [--out FILE] [--file-id ID]";

constexpr const char* kHelp =
    "usage: vantrel-av-export srt|vtt|rttm|ctm|json RESULT.json|- [--out FILE] [--file-id ID]\n"
    "Turns a vantrel-av transcribe result into subtitles, speaker turns or word times.\n"
    "\n"
    "  srt, vtt        subtitles: cues of whole words, a new cue at each speaker change\n"
    "  rttm            one SPEAKER line per turn (md-eval, dscore, pyannote.metrics)\n"
    "  ctm             one line per word (sclite)\n"
    "  json            the document unchanged, once checked\n"
    "  RESULT.json     the result to read; - reads standard input\n"
    "  --out FILE      write FILE (complete or not at all) instead of standard output\n"
    "  --file-id ID    the file id of RTTM and CTM lines (default: RESULT's name without extension)\n"
    "  --help, --version\n";

// Picks the file id for RTTM and CTM: a given id wins but must be a single field, otherwise the
// input's file name is used. Standard input has no name to fall back on, so it needs the option.
std::string fileIdFor(const std::string& input, const std::optional<std::string>& given) {
  if (given) {
    std::string problem = fileIdProblem(*given);
    if (!problem.empty()) throw ToolError("--file-id: " + problem);
    return *given;
  }
  if (input == "-") throw ToolError("a result read from standard input needs --file-id");
  // stem drops the last extension only: "dir/talk.en.json" gives "talk.en", and "my talk.json"
  // gives "my talk", which is refused below for its space.
  std::string id = std::filesystem::path(input).stem().string();
  if (!fileIdProblem(id).empty())
    throw ToolError(input + ": the file name gives no usable file id (it is empty or has spaces); pass --file-id");
  return id;
}

int run(int argc, char** argv) {
  // Comes before the argument checks, so a standard option such as --help can be answered without
  // a format and a result.
  if (auto status = companion::answerStandardOptions(argc, argv, kProgram, kHelp)) return *status;
  Arguments args(argc, argv);
  auto out = args.option("--out");
  auto givenId = args.option("--file-id");
  std::vector<std::string> positional = args.positional(kUsage);
  if (positional.size() != 2) throw ToolError(kUsage);
  auto format = exportFormatNamed(positional[0]);
  if (!format) throw ToolError("unknown format " + positional[0] + "; " + kUsage);
  const std::string& input = positional[1];

  refuseInputAsOutput(out, {input});
  // Settled before the input is read, so a missing or unusable id is reported first. For the other
  // formats a given --file-id is neither checked nor used.
  std::string fileId = needsFileId(*format) ? fileIdFor(input, givenId) : "";
  std::string document = readInput(input);
  std::string bytes;
  try {
    // Runs for json as well, although that format ignores t: parsing is the check that the
    // document is a valid result.
    Transcript t = parseTranscript(document);
    switch (*format) {
      case ExportFormat::srt: bytes = toSrt(t); break;
      case ExportFormat::vtt: bytes = toVtt(t); break;
      case ExportFormat::rttm: bytes = toRttm(t, fileId); break;
      case ExportFormat::ctm: bytes = toCtm(t, fileId); break;
      // Hands on the input's own bytes instead of writing the transcript out again. The move is
      // fine because nothing reads document afterwards.
      case ExportFormat::json: bytes = std::move(document); break;
    }
  } catch (const ResultError& e) {
    // The exporters know only the position inside the transcript, such as "words[3].s", so the
    // name of the input is added here.
    throw ToolError(inputName(input) + ": " + e.what());
  }
  // Reached only when the whole conversion succeeded; a bad word or time near the end leaves the
  // output untouched.
  writeOutput(bytes, out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return runTool(kProgram, [&] { return run(argc, argv); });
}

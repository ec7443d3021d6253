/*
 * Starts the batch command and turns its outcome into an exit status. Standard options are
 * answered first; otherwise the arguments are parsed and handed to the runner together with the
 * path of its sibling program. An exception from any of these later steps ends in one handler,
 * which prints a single error line.
 */
#include <exception>
#include <string>
#include <vector>

#include "platform/log/Console.h"
#include "platform/text/Escape.h"
#include "tools/batch/BatchOptions.h"
#include "tools/batch/BatchRunner.h"
#include "tools/companion/Companion.h"

namespace {

constexpr const char* kProgram = "vantrel-av-batch";

// The defaults and exit statuses below are plain text, so they must be changed by hand along with
// the code that implements them.
std::string help() {
  return std::string(vantrel::batch::batchUsage) +
         "\n"
         "Runs one vantrel-av command over a list of files, each input in a process of its own.\n"
         "\n"
         "  --list FILES.txt   one input path per line\n"
         "  --out DIR          DIR/<name>.json per input and DIR/index.jsonl; complete results are\n"
         "                     skipped when the same command runs again\n"
         "  --jobs N           inputs run at once (default 1); each run gets VANTREL_THREADS =\n"
         "                     usable cores / N unless VANTREL_THREADS is set already\n"
         "  --shard I/N        only inputs I, I+N, I+2N, ... (counted from 0); without it\n"
         "                     SLURM_ARRAY_TASK_ID, or JOB_COMPLETION_INDEX with --shard-count N\n"
         "  --retries K        attempts after the first for download failures and interruptions\n"
         "  --timeout SECONDS  ends an attempt that runs longer\n"
         "  --help, --version\n"
         "Exit status: 0 all inputs done, 1 some failed (see DIR/index.jsonl), 128+N on signal N.\n";
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before parsing, so help is available even when the other arguments are unusable. The
  // test is whether a status is present, so a status of 0 also returns here.
  if (auto status = vantrel::companion::answerStandardOptions(argc, argv, kProgram, help())) return *status;
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    auto options = vantrel::batch::parseOptions(args);
    return vantrel::batch::runBatch(options, vantrel::batch::siblingProgram("vantrel-av"));
  } catch (const std::exception& e) {
    // Errors quote the environment, the list and the command line: outside text, escaped so the
    // error stays one line.
    platform::log::writeStderr(std::string(kProgram) + ": " + platform::text::outsideText(e.what(), 4000) + "\n");
    // By the help text 1 also means that some inputs failed, so the status alone does not tell the
    // two apart.
    return 1;
  }
}

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "platform/log/Console.h"
#include "platform/log/OutsideText.h"
#include "tools/batch/BatchOptions.h"
#include "tools/batch/BatchRunner.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::printf("%s\n", vantrel::batch::batchUsage);
    return 0;
  }
  try {
    auto options = vantrel::batch::parseOptions(args);
    return vantrel::batch::runBatch(options, vantrel::batch::siblingProgram("vantrel-av"));
  } catch (const std::exception& e) {
    // Errors quote the environment, the list and the command line: outside text, escaped so the
    // error stays one line. The usage text is the one message meant to span several.
    const std::string what = e.what();
    const std::string text = what == vantrel::batch::batchUsage ? what : platform::log::outsideText(what, 4000);
    platform::log::writeStderr("vantrel-av-batch: " + text + "\n");
    return 1;
  }
}

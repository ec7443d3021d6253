/*
 * Passes the command line to parseOptions and exits with the status of runBatch. Standard
 * exceptions thrown on the way become one prefixed line on standard error and status 1.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "platform/log/Console.h"
#include "tools/batch/BatchOptions.h"
#include "tools/batch/BatchRunner.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Help is handled here only as the sole argument.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::printf("%s\n", vantrel::batch::batchUsage);
    return 0;
  }
  try {
    auto options = vantrel::batch::parseOptions(args);
    return vantrel::batch::runBatch(options, vantrel::batch::siblingProgram("vantrel-av"));
  } catch (const std::exception& e) {
    platform::log::writeStderr(std::string("vantrel-av-batch: ") + e.what() + "\n");
    return 1;
  }
}

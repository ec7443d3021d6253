#include <cstdlib>
#include <string>
#include <vector>

#include "cli/Cli.h"
#include "platform/concurrency/Cancellation.h"

int main(int argc, char** argv) {
  platform::cancellation::installSignalHandlers();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::exit(vantrel::cli::run(args));
}

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/Cli.h"
#include "platform/concurrency/Cancellation.h"

int main(int argc, char** argv) {
  platform::cancellation::installSignalHandlers();
  // A reader that goes away before the result is written makes the write fail with EPIPE, which is
  // reported as an error line, instead of killing the process without a word.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::exit(vantrel::cli::run(args));
}

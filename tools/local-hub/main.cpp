// local-hub: serves a folder of model repositories (ORG/REPO/...) over HTTP on 127.0.0.1 through
// the hub's tree-listing and file endpoints, with faults that tests can inject per path.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/companion/Companion.h"
#include "tools/local-hub/Hub.h"
#include "tools/local-hub/HubOptions.h"
#include "tools/local-hub/Server.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  // The name this program was started under: it is installed under another than it is built with.
  std::string program = "local-hub";
  if (argc > 0 && argv[0] && !fs::path(argv[0]).filename().empty()) program = fs::path(argv[0]).filename().string();
  const std::string help = vantrel::companion::helpNamed(localhub::helpText, "local-hub", program);
  if (auto status = vantrel::companion::answerStandardOptions(argc, argv, program, help)) return *status;
  localhub::Options options;
  if (std::string problem = localhub::parseArgs(argc, argv, options); !problem.empty()) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), vantrel::companion::seeHelp(problem, program).c_str());
    return 1;
  }
  std::error_code ec;
  if (!fs::is_directory(options.root, ec)) {
    std::fprintf(stderr, "%s: not a folder: %s\n", program.c_str(), options.root.c_str());
    return 1;
  }
  options.root = fs::absolute(options.root);
  fs::path servedRoot = fs::canonical(options.root, ec);
  if (ec) {
    std::fprintf(stderr, "local-hub: cannot resolve %s: %s\n", options.root.c_str(), ec.message().c_str());
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  if (options.exitWithParent) {
    // A test that dies must not leave its server running (and holding the test runner's pipes).
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() == 1) return 1;
  }

  localhub::Hub hub{options, localhub::RepositoryFiles(options.root, servedRoot),
                    localhub::FaultBook(options.faultsFile),
                    localhub::RequestLog(options.logFile, options.bindAddress)};
  localhub::Server server;
  if (!server.listen(hub, program)) return 1;

  if (!hub.options.portFile.empty()) {
    auto tmp = hub.options.portFile;
    tmp += ".tmp";
    {
      std::ofstream out(tmp);
      out << hub.options.port << "\n";
    }
    fs::rename(tmp, hub.options.portFile, ec);
  }
  std::printf("%d\n", hub.options.port);
  std::fflush(stdout);
  server.serve(hub);
}

/*
 * Starts a local-hub server process for a test and stops it when the object goes away. The
 * constructor turns the options into a command line, spawns the server and returns once the server
 * has written its port to a file, so baseURL is usable from then on. Afterwards test and server
 * share two files in a private work folder: the request log, which the test reads and empties, and
 * the faults file, which it replaces.
 */
#include "tests/support/LocalHub.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/TestSupport.h"

extern char** environ;

namespace vantrel::testing {
namespace {

std::string localHubBinary() {
#ifdef VANTREL_LOCAL_HUB
  return VANTREL_LOCAL_HUB;
#else
  return "local-hub";
#endif
}

}  // namespace

LocalHub::LocalHub(Options options) : options_(std::move(options)) {
  // mkdtemp overwrites the X's in place, so the pattern must be a writable array, not a pointer to
  // a literal.
  char pattern[] = "/tmp/local-hub-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("LocalHub: mkdtemp failed");
  work_ = pattern;
  logFile_ = work_ / "requests.log";
  faultsFile_ = work_ / "faults.txt";
  writeFile(faultsFile_, "");
  auto portFile = work_ / "port";

  std::vector<std::string> args{localHubBinary(),
                                "--root",
                                options_.root.string(),
                                "--port",
                                "0",
                                "--port-file",
                                portFile.string(),
                                "--log",
                                logFile_.string(),
                                "--faults",
                                faultsFile_.string(),
                                "--lfs-threshold",
                                std::to_string(options_.lfsThreshold),
                                "--exit-with-parent"};
  if (options_.pageSize > 0) {
    args.push_back("--page-size");
    args.push_back(std::to_string(options_.pageSize));
  }
  if (options_.redirect) args.push_back("--redirect");
  for (const auto& address : options_.alsoBind) {
    args.push_back("--also-bind");
    args.push_back(address);
  }
  if (!options_.redirectHost.empty()) {
    args.push_back("--redirect-host");
    args.push_back(options_.redirectHost);
  }
  args.insert(args.end(), options_.extraArgs.begin(), options_.extraArgs.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not grow or change from here until the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The port goes to the port file; keep the test's standard output clean.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // Nor may it hold the test runner's standard error: a server outliving a crashed test would keep
  // the runner waiting for the end of that stream.
  auto serverLog = work_ / "stderr.txt";
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, serverLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // argv[0] is taken as a path, without a search of PATH. The child gets the environment as it
  // stands now; variables changed later do not reach it.
  int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("LocalHub: cannot start " + args[0]);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The file is opened afresh every 10 ms, since at first it may be absent or still empty.
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(portFile);
    if (in >> port_ && port_ > 0) return;
    int status = 0;
    // WNOHANG checks without blocking, so a server that dies early is reported at once instead of
    // after the full 20 seconds.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("LocalHub: local-hub exited during start-up");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("LocalHub: local-hub did not report its port");
}

LocalHub::~LocalHub() {
  // Without this guard a pid of -1 would make kill signal every process the user may signal. The
  // wait after SIGTERM reaps the child, so it has ended before its folder is removed.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(work_, ec);
}

std::string LocalHub::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

// A log that does not exist yet gives an empty list, because the failed open simply ends the loop.
std::vector<std::string> LocalHub::requestLog() const {
  std::vector<std::string> lines;
  std::ifstream in(logFile_);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

void LocalHub::clearLog() const { writeFile(logFile_, ""); }

// The text goes to a sibling file that is then renamed over the old one. A rename within one
// folder is atomic, so a reader sees the old faults or the new ones, never a half-written file.
void LocalHub::setFaults(const std::string& text) const {
  auto tmp = faultsFile_;
  tmp += ".tmp";
  writeFile(tmp, text);
  std::filesystem::rename(tmp, faultsFile_);
}

}  // namespace vantrel::testing

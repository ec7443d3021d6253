#pragma once
// One vantrel-av run as a child process: its own process group (so a timeout ends all of it and
// the terminal's Ctrl-C reaches it only through the runner), standard output and error in files,
// and a termination signal when the runner itself dies.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vantrel::batch {

struct ChildSpec {
  std::string program;
  std::vector<std::string> args;  // without the program name
  std::filesystem::path stdoutFile;
  std::filesystem::path stderrFile;
  // NAME=VALUE entries set in the child's environment over the runner's own.
  std::vector<std::string> environment;
};

// Starts the child. The caller has SIGCHLD, SIGINT, SIGTERM and SIGHUP blocked; the child gets an
// empty mask and default handlers. A program that cannot be started exits 127 with a line saying so
// in its standard error file. Throws std::runtime_error when the files cannot be opened.
pid_t spawnChild(const ChildSpec& spec);

// How a child ended, from waitpid's status.
struct ChildEnd {
  int exitStatus = -1;  // when it exited
  int signal = 0;       // when a signal ended it
};
ChildEnd decodeWaitStatus(int status);

// The child's error line: the last line beginning "vantrel-av: ", else the last non-empty line
// (the engine's mirrored warnings may come first). Reads at most the file's last 64 KiB.
std::string errorLineOf(const std::filesystem::path& stderrFile);

}  // namespace vantrel::batch

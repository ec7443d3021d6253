/*
 * Starts a program with its standard streams redirected, and later turns its wait status and
 * standard error file into something the runner can judge. spawnChild opens the files and builds
 * the arguments and environment before fork, then the child sets up its process group, signals and
 * descriptors before execve. An exec failure is written to the same error file that errorLineOf
 * reads.
 */
#include "tools/batch/Child.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace vantrel::batch {

namespace {

int openOutput(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string() + ": " + std::strerror(errno));
  return fd;
}

void writeText(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The runner's environment with `overrides` replacing the entries of the same names.
std::vector<std::string> childEnvironment(const std::vector<std::string>& overrides) {
  // An entry counts as replaced when the part before "=" matches: an override VANTREL_THREADS=4
  // drops an inherited empty "VANTREL_THREADS=", so the child does not see the name twice.
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& o : overrides) replaced = replaced || nameOf(o) == nameOf(entry);
    if (!replaced) env.push_back(std::move(entry));
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

}  // namespace

pid_t spawnChild(const ChildSpec& spec) {
  int out = openOutput(spec.stdoutFile);
  int err = -1;
  try {
    err = openOutput(spec.stderrFile);
  } catch (...) {
    ::close(out);
    throw;
  }
  // The child's process group is not the terminal's foreground one, so reading the terminal could
  // suspend it; /dev/null gives end of file instead.
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Everything the child needs is built before fork: only async-signal-safe calls after it.
  std::vector<std::string> argvText{spec.program};
  argvText.insert(argvText.end(), spec.args.begin(), spec.args.end());
  // Holds pointers into argvText's strings, so argvText must be complete first: growing it
  // afterwards could move them.
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText = childEnvironment(spec.environment);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string execFailed = "vantrel-av-batch: cannot run " + spec.program + ": ";
  // Taken before fork for the child to compare: if the runner dies before prctl takes effect, no
  // death signal comes, and a changed parent pid is the one sign of it.
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) {
    // Saved before the closes, which may overwrite errno.
    int e = errno;
    ::close(out);
    ::close(err);
    if (in >= 0) ::close(in);
    throw std::runtime_error(std::string("cannot start vantrel-av: ") + std::strerror(e));
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(143);  // the runner died before the line above
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Ignored signals and the blocked mask both survive execve, so both are reset; handlers go
    // first, so a signal let through by the unblocking meets its default action.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) ::sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (in >= 0) ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execve(spec.program.c_str(), argv.data(), envp.data());
    // Reached only if execve failed. Descriptor 2 is the error file by now, so the text ends up
    // where errorLineOf finds it.
    const int e = errno;
    writeText(STDERR_FILENO, execFailed);
    writeText(STDERR_FILENO, std::strerror(e));
    writeText(STDERR_FILENO, "\n");
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here, so a signal sent to the group right away finds it
  ::close(out);
  ::close(err);
  if (in >= 0) ::close(in);
  return pid;
}

ChildEnd decodeWaitStatus(int status) {
  // The default exitStatus of -1 keeps a child ended by a signal from looking like success:
  // SIGKILL gives -1 and 9, a plain exit 1 gives 1 and 0.
  ChildEnd e;
  if (WIFEXITED(status)) e.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  return e;
}

std::string errorLineOf(const std::filesystem::path& stderrFile) {
  std::ifstream in(stderrFile, std::ios::binary | std::ios::ate);
  if (!in) return "";
  const std::streamoff size = in.tellg();
  const std::streamoff keep = 64 * 1024;
  // A 100 KiB file is read from 36 KiB on, so the first line seen may be a fragment.
  in.seekg(size > keep ? size - keep : 0);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string last, lastReport;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) last = line;
    if (line.rfind("vantrel-av: ", 0) == 0) lastReport = line;
    // Steps over the line feed; when the last line has none, this passes the end and the loop
    // stops.
    at = end + 1;
  }
  return lastReport.empty() ? last : lastReport;
}

}  // namespace vantrel::batch

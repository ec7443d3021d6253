/*
 * Starts Chromium as a child process and talks to it in JSON messages, each ended by a zero byte,
 * over two pipes. Every command goes through one blocking call that writes a message and reads
 * until the reply with its id comes; events met on the way are recorded, and errors among them are
 * also kept as text. Page loading waits on those recorded events, while clicks, scripts and
 * screenshots are thin layers over the same call. The constructor must finish attaching to a page
 * before page commands can carry a session id, and nothing here locks, so one thread should use an
 * instance.
 */
#include "tests/tools/report/browser/HeadlessBrowser.h"

#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

// POSIX leaves this declaration to the program. It is passed on so the browser inherits the test's
// environment.
extern char** environ;

namespace vantrel::testing {
namespace {

// A guard against a browser that stops answering; no test result depends on it.
constexpr int kSilenceLimitMs = 120000;
// Rounds of at least 20 ms each before waitUntil gives up on a page.
constexpr int kMaxRounds = 6000;

bool executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// Moves a descriptor to a free number of 10 or above and closes the old one even on failure, so
// the caller must use only the returned number.
int highFd(int fd) {
  // A plain dup would drop close-on-exec, and the child would then inherit the parent's ends of
  // the pipes.
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  close(fd);
  if (moved < 0) throw std::runtime_error("fcntl failed");
  return moved;
}

std::string decodeBase64(const std::string& text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+'             ? 62
            : c == '/'             ? 63
                                   : -1;
    // Padding and line breaks add no bits; fewer than eight bits left at the end are dropped.
    if (v < 0) continue;
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> HeadlessBrowser::find() {
  // A variable that is set but not executable gives no browser at all instead of falling back to
  // PATH. An empty one counts as unset.
  if (const char* given = std::getenv("VANTREL_CHROMIUM"); given && *given) {
    if (executable(given)) return std::string(given);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // The whole PATH is searched for the first name before the second is tried.
  for (const char* name : {"chromium", "chromium-browser"}) {
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::string candidate = dirs.substr(start, end - start) + "/" + name;
      // An empty PATH entry is skipped; it would otherwise turn into a name directly under the
      // root folder.
      if (end > start && executable(candidate)) return candidate;
      start = end + 1;
    }
  }
  return std::nullopt;
}

HeadlessBrowser::HeadlessBrowser(const std::string& program, int width, int height) {
  // mkdtemp writes the final name over the X characters, so this has to be a modifiable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-chromium-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  profile_ = tmpl;

  // Named from the browser's side: it reads commands from in[0] and writes answers to out[1].
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Kept away from 3 and 4 so the child's dup2 onto them always clears close-on-exec.
  for (int* fd : {&in[0], &in[1], &out[0], &out[1]}) *fd = highFd(*fd);
  toBrowser_ = in[1];
  fromBrowser_ = out[0];

  std::vector<std::string> args = {program,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + (profile_ / "profile").string(),
                                   "--remote-debugging-pipe"};
  // The sandbox cannot start as root; anyone else keeps it.
  if (geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back("about:blank");
  // These pointers reach into the strings of args, so args must not change from here until the
  // spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::string log = (profile_ / "chromium.log").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Standard error is copied from 1, so this must follow the action that opens the log there.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // With --remote-debugging-pipe Chromium reads commands from descriptor 3 and writes replies to
  // 4.
  posix_spawn_file_actions_adddup2(&fa, in[0], 3);
  posix_spawn_file_actions_adddup2(&fa, out[1], 4);
  // posix_spawn does not search PATH, so program must be a path, and it returns the error number
  // instead of setting errno.
  int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to drop the child's ends: with out[1] still open here, a browser that dies
  // would never show up as end of file in read().
  close(in[0]);
  close(out[1]);
  if (rc != 0) throw std::runtime_error("could not start " + program + ": " + std::strerror(rc));

  // There is no session yet, so these two commands go to the browser itself. The flattened attach
  // yields the id that later messages carry to reach the page.
  std::string target = call("Target.createTarget", {{"url", "about:blank"}}, false)["targetId"];
  session_ = call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, false)["sessionId"];
  // Chromium sends a domain's events only once it is enabled; navigate() needs Page, and errors()
  // needs Runtime and Log.
  call("Page.enable");
  call("Runtime.enable");
  call("Log.enable");
  // A scale factor of 1 makes a CSS pixel one screenshot pixel, so element rectangles can index
  // the picture directly.
  call("Emulation.setDeviceMetricsOverride",
       {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}});
}

// Asks the browser to close, gives it about 100 * 50 ms = 5 s, then kills it. The profile goes
// last, and the log inside it goes too.
HeadlessBrowser::~HeadlessBrowser() {
  if (pid_ > 0) {
    try {
      // Inside this block the name hides the close function; the calls further down are outside
      // its scope.
      std::string close = R"({"id":999999,"method":"Browser.close"})";
      close += '\0';
      (void)!write(toBrowser_, close.data(), close.size());
    } catch (...) {}
    int status = 0;
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // If the loop already reaped the child, this returns -1, not 0, so no signal goes to a process
    // id that is no longer ours.
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      // SIGKILL leaves a zombie until it is waited for.
      waitpid(pid_, &status, 0);
    }
  }
  if (toBrowser_ >= 0) close(toBrowser_);
  if (fromBrowser_ >= 0) close(fromBrowser_);
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove_all(profile_, ec);
}

// Returns the next whole message. One pipe read may bring half a message or several, so the rest
// stays in pending_ for the next call.
nlohmann::json HeadlessBrowser::read() {
  for (;;) {
    size_t end = pending_.find('\0');
    if (end != std::string::npos) {
      std::string message = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return nlohmann::json::parse(message);
    }
    pollfd p{fromBrowser_, POLLIN, 0};
    // The limit restarts whenever bytes arrive; it bounds silence, not the total wait.
    int ready = poll(&p, 1, kSilenceLimitMs);
    if (ready == 0) throw std::runtime_error("the browser stopped answering");
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    char buffer[65536];
    // The member function read hides the POSIX one, hence the leading colons.
    ssize_t n = ::read(fromBrowser_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the browser closed its pipe; see its log in " + profile_.string());
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

void HeadlessBrowser::note(const nlohmann::json& event) {
  const std::string method = event.value("method", "");
  const auto& params = event.contains("params") ? event["params"] : nlohmann::json::object();
  if (method == "Runtime.consoleAPICalled" && params.value("type", "") == "error") {
    errors_.push_back("console.error: " + params["args"].dump());
  } else if (method == "Runtime.exceptionThrown") {
    errors_.push_back("exception: " + params["exceptionDetails"].dump());
  } else if (method == "Log.entryAdded" && params["entry"].value("level", "") == "error") {
    errors_.push_back("log: " + params["entry"].value("text", "") + " " + params["entry"].value("url", ""));
  }
  // Events that are errors are stored as well, so waitForEvent() can find any method.
  events_.push_back(event);
}

nlohmann::json HeadlessBrowser::call(const std::string& method, const nlohmann::json& params, bool toPage) {
  int id = nextId_++;
  nlohmann::json message = {{"id", id}, {"method", method}, {"params", params}};
  if (toPage) message["sessionId"] = session_;
  std::string bytes = message.dump();
  bytes += '\0';
  // A pipe may accept just part of a long message, so writing goes on from where it stopped.
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = write(toBrowser_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("could not write to the browser");
    done += static_cast<size_t>(n);
  }
  for (;;) {
    nlohmann::json reply = read();
    // Messages without an id are events; they are kept because the load event may arrive before
    // the reply to the command that caused it.
    if (!reply.contains("id")) {
      note(reply);
      continue;
    }
    if (reply["id"] != id) continue;
    if (reply.contains("error")) throw std::runtime_error(method + " failed: " + reply["error"].dump());
    return reply["result"];
  }
}

// Looks through stored events first, then reads more. The index survives each read, so just the
// new event is examined, and the match is removed so that it cannot satisfy a later wait.
void HeadlessBrowser::waitForEvent(const std::string& method) {
  for (size_t seen = 0;;) {
    for (; seen < events_.size(); ++seen)
      if (events_[seen].value("method", "") == method) {
        events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(seen));
        return;
      }
    note(read());
  }
}

void HeadlessBrowser::navigate(const std::string& url) {
  // A load event left from an earlier page would end the wait too soon. Recorded errors are kept
  // across pages.
  events_.clear();
  call("Page.navigate", {{"url", url}});
  waitForEvent("Page.loadEventFired");
}

nlohmann::json HeadlessBrowser::evaluate(const std::string& expression) {
  auto result = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
  if (result.contains("exceptionDetails"))
    throw std::runtime_error("script failed: " + result["exceptionDetails"].dump());
  // An undefined result carries no value field and comes back as JSON null.
  return result["result"].value("value", nlohmann::json());
}

void HeadlessBrowser::waitUntil(const std::string& condition) {
  // Each round trip lets the page run; the silence guard in read() bounds a page that hangs.
  for (int round = 0; evaluate("!!(" + condition + ")") != true; ++round) {
    // 6000 rounds of at least 20 ms allow a page no less than 120 s.
    if (round == kMaxRounds) throw std::runtime_error("the page never reached " + condition);
    // Waiting for an animation frame lets layout and drawing happen before the condition is tried
    // again.
    evaluate("new Promise((done) => requestAnimationFrame(() => setTimeout(done, 20)))");
  }
}

void HeadlessBrowser::click(double x, double y) {
  call("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}});
  for (const char* type : {"mousePressed", "mouseReleased"})
    call("Input.dispatchMouseEvent", {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}});
}

std::string HeadlessBrowser::screenshot() {
  return decodeBase64(call("Page.captureScreenshot", {{"format", "png"}})["data"].get<std::string>());
}

RgbaPicture decodePng(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    throw std::runtime_error(std::string("not a PNG: ") + image.message);
  image.format = PNG_FORMAT_RGBA;
  RgbaPicture picture;
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  // The size macro uses the format, so that is set first. Rows are packed without padding, which
  // RgbaPicture::at() counts on.
  picture.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, picture.pixels.data(), 0, nullptr))
    throw std::runtime_error(std::string("could not decode PNG: ") + image.message);
  return picture;
}

}  // namespace vantrel::testing

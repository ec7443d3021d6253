/*
 * Turns the command-line arguments into one typed command, runs it and writes its result to
 * standard output as a line of JSON. run is the way in: parse checks the arguments and throws on
 * bad ones, Runner calls the matching function, and emit writes what it returns. Errors travel as
 * exceptions up to run, which writes them to standard error and picks the exit code, so standard
 * output carries results only.
 */
#include "cli/Cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <locale.h>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "av/Commands.h"
#include "av/records/Records.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/log/Console.h"
#include "platform/text/Escape.h"

namespace vantrel::cli {

// Also serves as an exception text, which oneLine recognises by its content in order to leave the
// line breaks in.
const char* const usage =
    "usage:\n"
    "  vantrel-av transcribe <audio.wav> [--no-diarize]\n"
    "  vantrel-av faces <video> [--fps 5]\n"
    "  vantrel-av masks <video> --start <s> --end <s> --out <dir>\n"
    "  vantrel-av text <video> [--fps 2]";

// The first occurrence decides, and its value is whatever argument follows, even one that begins
// with dashes. A name in last place counts as not given.
std::optional<std::string> option(const std::string& name, const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<double> readNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // strtod skips leading white space by itself, so " 5" has to be refused here; "5 " fails the
  // check at the end.
  switch (text[0]) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ': return std::nullopt;
    default: break;
  }
  // Keeps the point as decimal sign whatever locale the process has set. It is created once and
  // kept for the life of the process.
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  char* end = nullptr;
  double v = strtod_l(text.c_str(), &end, cLocale);
  // An embedded NUL would stop strtod early; the whole text must be consumed.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

// Works on the text alone: ".." and symbolic links stay as they are. With /home as working folder,
// "a/b/" becomes "/home/a/b" and an empty path becomes "/home".
std::string absolutePath(const std::string& path) {
  std::string p;
  if (!path.empty() && path[0] == '/') {
    p = path;
  } else {
    // With a null buffer getcwd allocates the result, which is why it is freed below. On failure
    // it is null, and a relative "a" becomes "/a".
    char* cwd = getcwd(nullptr, 0);
    p = cwd ? cwd : "";
    std::free(cwd);
    if (!path.empty()) {
      if (p.empty() || p.back() != '/') p += '/';
      p += path;
    }
  }
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The input file is checked before the command name, so an unknown command with a missing file
// reports the file.
Command parse(const std::vector<std::string>& args) {
  if (args.size() < 2) throw CLIError(usage);
  std::string input = absolutePath(args[1]);
  struct stat st {};
  if (::stat(input.c_str(), &st) != 0) throw CLIError("file not found: " + input);

  const std::string& command = args[0];
  if (command == "transcribe") {
    bool diarize = true;
    for (const auto& a : args) {
      if (a == "--no-diarize") diarize = false;
    }
    return TranscribeCommand{input, diarize};
  }
  if (command == "faces" || command == "text") {
    bool faces = command == "faces";
    std::string text = option("--fps", args).value_or(faces ? "5" : "2");
    // Text that is not a number falls back to the default as well: "--fps abc" gives 5 for faces
    // and 2 for text.
    double fps = readNumber(text).value_or(faces ? 5.0 : 2.0);
    if (faces) return FacesCommand{input, fps};
    return TextCommand{input, fps};
  }
  if (command == "masks") {
    auto startText = option("--start", args);
    auto start = startText ? readNumber(*startText) : std::nullopt;
    if (!start) throw CLIError(usage);
    auto endText = option("--end", args);
    auto end = endText ? readNumber(*endText) : std::nullopt;
    if (!end) throw CLIError(usage);
    // Written as a negation so that NaN, which strtod accepts, is refused too; start >= end would
    // let it through.
    if (!(*start < *end)) throw CLIError(usage);
    auto out = option("--out", args);
    // An empty folder name would put the masks in the working folder, over whatever is there.
    if (!out || out->empty()) throw CLIError(usage);
    return MasksCommand{input, *start, *end, absolutePath(*out)};
  }
  throw CLIError(usage);
}

namespace {

template <class Record>
void emit(const Record& record) {
  std::string bytes = toJSON(record);  // throws before anything is written
  bytes += '\n';
  // A signal that came after the work's last check still means the caller wants no result.
  platform::cancellation::throwIfCancelled();
  // Removes the progress line first, so the result does not end up on the same terminal line.
  platform::log::ProgressLine::clear();
  int err = platform::log::writeAll(STDOUT_FILENO, bytes);
  if (err != 0) throw std::runtime_error(std::string("could not write the result: ") + std::strerror(err));
}

// std::visit picks the overload by the type parse returned, so a new command type needs an
// overload here to compile.
struct Runner {
  void operator()(const TranscribeCommand& c) const { emit(transcribe(c.wav, c.diarize)); }
  void operator()(const FacesCommand& c) const { emit(detectFaces(c.video, c.fps)); }
  void operator()(const MasksCommand& c) const { emit(MaskCount{personMasks(c.video, c.start, c.end, c.dir)}); }
  void operator()(const TextCommand& c) const { emit(recognizeText(c.video, c.fps)); }
};

// The error text as one line: control characters (a file name may hold a line feed) are written as
// escapes. The usage text is the one report meant to span several lines.
std::string oneLine(const char* text) {
  if (std::strcmp(text, usage) == 0) return text;
  return platform::text::escaped(text, platform::text::errorLine);
}

// The outcome of the write is dropped, because there is no other place left to report it.
void report(const char* text) {
  platform::log::ProgressLine::clear();
  std::string line = "vantrel-av: ";
  line += oneLine(text);
  line += '\n';
  (void)platform::log::writeAll(STDERR_FILENO, line);
}

}  // namespace

int run(const std::vector<std::string>& args) {
  try {
    std::visit(Runner{}, parse(args));
    return 0;
  } catch (const platform::CancellationError& e) {
    report(e.what());
    int sig = platform::cancellation::signalNumber();
    // The shell convention for a run ended by a signal: an interrupt, signal 2, gives 130. Without
    // a signal number the code is that of an ordinary error.
    return sig > 0 ? 128 + sig : 1;
  } catch (const std::exception& e) {
    report(e.what());
    return 1;
  } catch (...) {
    report("unknown error");
    return 1;
  }
}

}  // namespace vantrel::cli

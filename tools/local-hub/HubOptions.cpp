/*
 * Turns the command line into an Options value or a sentence saying what is wrong with it.
 * parseArgs walks the arguments once, left to right; numbers go through whole() or strtod with a
 * range check, other values are stored as given. It stops at the first problem and leaves the
 * options read so far in place, so the result is meant for use after an empty answer. Paths and
 * addresses are not looked at here: main checks the root and Server parses the addresses.
 */
#include "tools/local-hub/HubOptions.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>

namespace localhub {

// The defaults quoted here repeat the initializers in Options, so the two have to change together.
const char* const helpText =
    "usage: local-hub --root DIR [--port N] [--bind ADDR] [--port-file F] [--page-size N] [--log FILE]\n"
    "                 [--faults FILE] [--redirect] [--redirect-host HOST] [--lfs-threshold BYTES]\n"
    "                 [--also-bind ADDR]... [--max-connections N] [--header-timeout SECONDS]\n"
    "                 [--exit-with-parent]\n"
    "Serves a folder of model repositories (DIR/ORG/REPO/...) over HTTP the way the model hub does;\n"
    "point vantrel-av at it with REGISTRY_URL=http://ADDR:PORT. Prints the port it listens on.\n"
    "\n"
    "  --root DIR             the folder of repositories (required)\n"
    "  --port N               port to listen on; 0 (default) picks a free one\n"
    "  --bind ADDR            IPv4 address to listen on (default 127.0.0.1)\n"
    "  --port-file F          also write the port to F, once listening\n"
    "  --page-size N          entries per listing page; 0 (default) lists a folder in one page\n"
    "  --log FILE             append one line per request\n"
    "  --faults FILE          faults to inject per path, re-read on every request\n"
    "  --redirect             answer file requests with a redirect to the same server\n"
    "  --redirect-host HOST   like --redirect, to HOST on the same port\n"
    "  --lfs-threshold BYTES  files at least this large are listed as large files (default 1024)\n"
    "  --also-bind ADDR       also listen on ADDR (same port); may be repeated\n"
    "  --max-connections N    connections served at once (default 256)\n"
    "  --header-timeout S     seconds a client gets to send its request head (default 10)\n"
    "  --exit-with-parent     end when the process that started it ends\n"
    "  --help, --version\n";

namespace {

// A whole number in [0, maximum] written with decimal digits only.
std::optional<long long> whole(const std::string& text, long long maximum) {
  // Eighteen digits at most keep the sum below from overflowing: 999999999999999999 still fits a
  // long long. Leading zeros count towards the eighteen, and a sign or a space is refused by the
  // digit check.
  if (text.empty() || text.size() > 18) return std::nullopt;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > maximum) return std::nullopt;
  return v;
}

}  // namespace

std::string parseArgs(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--redirect") {
      options.redirect = true;
      continue;
    }
    if (a == "--exit-with-parent") {
      options.exitWithParent = true;
      continue;
    }
    // An option that takes a value has to be named here as well as in the chain below; the chain's
    // last branch takes whatever is left, which is --also-bind.
    const bool takesValue = a == "--root" || a == "--port" || a == "--bind" || a == "--port-file" ||
                            a == "--page-size" || a == "--log" || a == "--faults" || a == "--redirect-host" ||
                            a == "--lfs-threshold" || a == "--also-bind" || a == "--max-connections" ||
                            a == "--header-timeout";
    if (!takesValue) return a.rfind("-", 0) == 0 ? "unknown option " + a : "unexpected argument " + a;
    if (i + 1 >= argc) return a + " needs a value";
    // The next argument is the value whatever it looks like: "--root --port" makes the root
    // "--port".
    const std::string v = argv[++i];
    if (a == "--root") {
      options.root = v;
    } else if (a == "--port") {
      auto n = whole(v, 65535);
      if (!n) return "--port needs a port number from 0 to 65535, not " + v;
      options.port = static_cast<int>(*n);
    } else if (a == "--bind") {
      options.bindAddress = v;
    } else if (a == "--port-file") {
      options.portFile = v;
    } else if (a == "--page-size") {
      auto n = whole(v, 1'000'000'000);
      if (!n) return "--page-size needs a whole number, not " + v;
      options.pageSize = static_cast<size_t>(*n);
    } else if (a == "--log") {
      options.logFile = v;
    } else if (a == "--faults") {
      options.faultsFile = v;
    } else if (a == "--redirect-host") {
      options.redirectHost = v;
    } else if (a == "--lfs-threshold") {
      auto n = whole(v, std::numeric_limits<int64_t>::max());
      if (!n) return "--lfs-threshold needs a whole number of bytes, not " + v;
      options.lfsThreshold = *n;
    } else if (a == "--max-connections") {
      auto n = whole(v, 1'000'000);
      // Zero is refused because Server::serve waits until fewer connections than this are active,
      // which would never come true.
      if (!n || *n < 1) return "--max-connections needs a whole number from 1, not " + v;
      options.maxConnections = static_cast<size_t>(*n);
    } else if (a == "--header-timeout") {
      char* end = nullptr;
      const double t = std::strtod(v.c_str(), &end);
      // Written as !(t > 0) so that NaN, which strtod accepts, is refused too; infinity fails the
      // upper bound.
      if (v.empty() || *end != '\0' || !(t > 0) || t > 1e6)
        return "--header-timeout needs a number of seconds, not " + v;
      // Tiny values are raised to a millisecond: 0.00001 becomes 0.001.
      options.headerTimeout = std::max(0.001, t);
    } else {
      options.alsoBind.push_back(v);
    }
  }
  // Checked after the loop, so --root may stand anywhere among the options.
  if (options.root.empty()) return "--root DIR is required";
  return "";
}

}  // namespace localhub

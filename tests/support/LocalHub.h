#pragma once
// Runs build/bin/local-hub for one test: a free port on 127.0.0.1, a root folder of repositories
// (ORG/REPO/...), a request log and a faults file the test may rewrite at any time.
#include <sys/types.h>
#include <filesystem>
#include <string>
#include <vector>

namespace vantrel::testing {

class LocalHub {
 public:
  struct Options {
    std::filesystem::path root;          // required
    int pageSize = 0;                    // entries per listing page; 0: one page
    bool redirect = false;               // answer file requests with a redirect to a second path
    std::string redirectHost;            // ... or to this host name (e.g. "localhost"), same port
    long long lfsThreshold = 1024;       // files at least this large are listed with an "lfs" SHA-256
    std::vector<std::string> alsoBind;   // further loopback addresses served on the same port
    std::vector<std::string> extraArgs;  // further command-line options, as they are
  };
  static Options serving(std::filesystem::path root, int pageSize = 0) {
    Options o;
    o.root = std::move(root);
    o.pageSize = pageSize;
    return o;
  }

  explicit LocalHub(Options options);
  ~LocalHub();
  LocalHub(const LocalHub&) = delete;
  LocalHub& operator=(const LocalHub&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", ready for REGISTRY_URL.
  std::string baseURL() const;
  // One line per request: "METHOD TARGET STATUS [range=..] [if-range=..] auth=none|bearer|bearer-empty
  // [local=ADDR]", the last for requests that arrived at an address of `alsoBind`.
  std::vector<std::string> requestLog() const;
  void clearLog() const;
  // Replaces the faults file ("PATH FAULT [ARGS] [times=N]" per line, see tools/local-hub/README.md).
  void setFaults(const std::string& text) const;
  const std::filesystem::path& root() const { return options_.root; }

 private:
  Options options_;
  std::filesystem::path work_;
  std::filesystem::path logFile_;
  std::filesystem::path faultsFile_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace vantrel::testing

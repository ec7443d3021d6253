#pragma once
// The server's command line.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace localhub {

struct Options {
  std::filesystem::path root;
  int port = 0;
  std::string bindAddress = "127.0.0.1";
  std::filesystem::path portFile;
  size_t pageSize = 0;  // 0: one page
  std::filesystem::path logFile;
  std::filesystem::path faultsFile;
  bool redirect = false;
  std::string redirectHost;  // answer file requests through this host name instead
  int64_t lfsThreshold = 1024;
  bool exitWithParent = false;
  std::vector<std::string> alsoBind;  // further addresses served on the same port
  size_t maxConnections = 256;        // connections served at once; more wait in the backlog
  double headerTimeout = 10;          // seconds a client gets to send its request head
};

extern const char* const helpText;

// Reads the command line into `options`; returns what is wrong with it, empty when nothing is.
std::string parseArgs(int argc, char** argv, Options& options);

}  // namespace localhub

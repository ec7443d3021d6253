#pragma once
// What every request is answered from: the options, the served folder, the faults and the log;
// and one request being answered.
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "tools/local-hub/Faults.h"
#include "tools/local-hub/Http.h"
#include "tools/local-hub/HubOptions.h"
#include "tools/local-hub/RepositoryFiles.h"

namespace localhub {

// One line per request: method, target, status, the range asked for and the shape of the
// credential (never the credential).
class RequestLog {
 public:
  RequestLog(std::filesystem::path file, std::string bindAddress)
      : file_(std::move(file)), bindAddress_(std::move(bindAddress)) {}
  void record(const HttpRequest& req, int status);

 private:
  std::filesystem::path file_;
  std::string bindAddress_;
  std::mutex mutex_;
};

struct Hub {
  Options options;
  RepositoryFiles files;
  FaultBook faults;
  RequestLog log;
};

// One request on its connection.
struct Exchange {
  Hub& hub;
  int fd;
  const HttpRequest& req;

  // A whole answer with a body (none for HEAD), logged.
  void send(int status, const std::string& contentType, const std::string& body, Headers extra = {});
  // "http://HOST:PORT" as the client reached the server, or with another host name on that port.
  std::string hostBase(const std::string& hostOverride = {}) const;
  // Faults that replace the whole answer. Returns true when the request was answered.
  bool answerFaults(const std::vector<Fault>& faults);
};

// GET /api/models/ORG/REPO/tree/REV[/PATH]: one page of a folder's entries.
void serveTree(Exchange& x, const std::vector<std::string>& parts, const std::vector<Fault>& faults);
// GET /ORG/REPO/resolve/REV/PATH, or /_storage/ORG/REPO/REV/PATH after a redirect: a file, or a
// range of it.
void serveResolve(Exchange& x, const std::vector<std::string>& parts, bool viaStorage);
// Reads one request from `fd`, answers it and closes the connection.
void handleConnection(Hub& hub, int fd);

}  // namespace localhub

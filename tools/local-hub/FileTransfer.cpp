#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "tools/local-hub/Hub.h"

namespace localhub {

namespace fs = std::filesystem;

namespace {

// The file, whole or the range asked for, with the faults that bend the transfer: truncate,
// stall, slow, corrupt, weak-etag, no-etag, ignore-range.
void streamFile(Exchange& x, const fs::path& file, const std::vector<Fault>& faults) {
  const HttpRequest& req = x.req;
  const int fd = x.fd;
  const Options& options = x.hub.options;
  auto info = x.hub.files.fileInfo(file);
  if (!info) return x.send(404, "application/json", "{\"error\":\"Entry not found\"}");
  std::string etag = "\"" + (info->size >= options.lfsThreshold ? info->sha256 : info->blobSHA1) + "\"";
  std::string lastModified = httpDate(info->mtime);
  Headers headers{{"Content-Type", "application/octet-stream"}, {"Accept-Ranges", "bytes"}};
  if (findFault(faults, "weak-etag")) {
    headers.emplace_back("ETag", "W/" + etag);
    headers.emplace_back("Last-Modified", lastModified);
  } else if (!findFault(faults, "no-etag")) {
    headers.emplace_back("ETag", etag);
    headers.emplace_back("Last-Modified", lastModified);
  }

  int64_t start = 0, last = info->size - 1;
  int status = 200;
  std::string range = req.header("range");
  std::string ifRange = req.header("if-range");
  bool rangeValid = !range.empty() && !findFault(faults, "ignore-range");
  if (rangeValid && !ifRange.empty() && ifRange != etag && ifRange != lastModified) rangeValid = false;
  if (rangeValid) {
    if (range.rfind("bytes=", 0) != 0 || range.find(',') != std::string::npos) {
      rangeValid = false;
    } else {
      auto spec = range.substr(6);
      auto dash = spec.find('-');
      if (dash == std::string::npos || dash == 0) {
        rangeValid = false;
      } else {
        start = std::atoll(spec.substr(0, dash).c_str());
        if (dash + 1 < spec.size()) last = std::min<int64_t>(last, std::atoll(spec.c_str() + dash + 1));
        if (start >= info->size || start > last) {
          return x.send(416, "text/plain", "", {{"Content-Range", "bytes */" + std::to_string(info->size)}});
        }
        status = 206;
        headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(last) + "/" +
                                                  std::to_string(info->size));
      }
    }
  }
  if (!rangeValid) {
    start = 0;
    last = info->size - 1;
  }
  int64_t length = last - start + 1;
  x.hub.log.record(req, status);
  if (!sendAll(fd, head(status, headers, length)) || req.method == "HEAD") return;

  int64_t limit = length;  // bytes to send before a truncate or stall fault acts
  const Fault* truncate = findFault(faults, "truncate");
  const Fault* stall = findFault(faults, "stall");
  if (truncate) limit = std::min<int64_t>(limit, truncate->args.empty() ? 0 : std::atoll(truncate->args[0].c_str()));
  if (stall) limit = std::min<int64_t>(limit, stall->args.empty() ? 0 : std::atoll(stall->args[0].c_str()));
  double rate = 0;
  if (auto slow = findFault(faults, "slow")) rate = slow->args.empty() ? 0 : std::atof(slow->args[0].c_str());
  int64_t flipAt = -1;  // file offset of a byte sent inverted
  if (auto corrupt = findFault(faults, "corrupt"))
    flipAt = corrupt->args.empty() ? info->size / 2 : std::atoll(corrupt->args[0].c_str());

  std::ifstream in(file, std::ios::binary);
  in.seekg(start);
  std::vector<char> buffer(64 * 1024);
  int64_t sent = 0;
  auto began = std::chrono::steady_clock::now();
  while (sent < limit && in) {
    size_t chunk = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buffer.size()), limit - sent));
    if (rate > 0) chunk = std::min<size_t>(chunk, std::max<size_t>(1, static_cast<size_t>(rate / 20)));
    in.read(buffer.data(), static_cast<std::streamsize>(chunk));
    auto got = in.gcount();
    if (got <= 0) return;
    const int64_t at = start + sent;
    if (flipAt >= at && flipAt < at + got) buffer[static_cast<size_t>(flipAt - at)] ^= 0xff;
    if (!sendAll(fd, buffer.data(), static_cast<size_t>(got))) return;
    sent += got;
    if (rate > 0) {
      auto due = began + std::chrono::duration<double>(static_cast<double>(sent) / rate);
      std::this_thread::sleep_until(due);
    }
  }
  if (stall && sent < length) {
    // Hold the connection open without sending until the client gives up (or a minute passes).
    double seconds = 60;
    if (auto s = stall->named.find("for"); s != stall->named.end()) seconds = std::atof(s->second.c_str());
    pollfd p{fd, POLLIN, 0};
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    char sink[4096];
    while (std::chrono::steady_clock::now() < until) {
      if (::poll(&p, 1, 100) > 0) {
        if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
      }
    }
  }
}

}  // namespace

void serveResolve(Exchange& x, const std::vector<std::string>& parts, bool viaStorage) {
  const Options& options = x.hub.options;
  // parts: ORG REPO resolve REV PATH...   or   _storage ORG REPO REV PATH...
  // Either way the revision is the fourth part and the path follows it.
  if (parts.size() < 5) return x.send(404, "application/json", "{\"error\":\"Not found\"}");
  const size_t first = viaStorage ? 1 : 0;
  const std::string& org = parts[first];
  const std::string& repo = parts[first + 1];
  const std::string& rev = parts[3];
  const std::vector<std::string> rel(parts.begin() + 4, parts.end());
  std::vector<std::string> all{org, repo};
  all.insert(all.end(), rel.begin(), rel.end());
  auto file = x.hub.files.join(all);
  std::error_code ec;
  if (!file || !fs::is_regular_file(*file, ec))
    return x.send(404, "application/json", "{\"error\":\"Entry not found\"}");
  if (!viaStorage && (options.redirect || !options.redirectHost.empty())) {
    std::string location = x.hostBase(options.redirectHost) + "/_storage/" + org + "/" + repo + "/" + rev;
    for (const auto& r : rel) location += "/" + r;
    return x.send(302, "text/plain", "", {{"Location", location}});
  }
  // Faults name the file by its resolve path, whichever way the request reached it.
  std::string canonical = "/" + org + "/" + repo + "/resolve/" + rev;
  for (const auto& r : rel) canonical += "/" + r;
  auto faults = x.hub.faults.faultsFor(canonical);
  if (x.answerFaults(faults)) return;
  streamFile(x, *file, faults);
}

}  // namespace localhub

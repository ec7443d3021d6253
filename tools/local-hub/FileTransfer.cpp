#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "tools/local-hub/Hub.h"

namespace localhub {

namespace fs = std::filesystem;

namespace {

// The validators a file is served with, unless a fault withholds them or weakens the tag.
void addValidators(Headers& headers, const std::vector<Fault>& faults, const std::string& etag,
                   const std::string& lastModified) {
  if (findFault(faults, "weak-etag")) {
    headers.emplace_back("ETag", "W/" + etag);
    headers.emplace_back("Last-Modified", lastModified);
  } else if (!findFault(faults, "no-etag")) {
    headers.emplace_back("ETag", etag);
    headers.emplace_back("Last-Modified", lastModified);
  }
}

enum class RangeAnswer { whole, part, unsatisfiable };

// The one range "bytes=START-[END]" a request asks for, when it may have it: an If-Range that no
// longer matches, another form or the ignore-range fault get the whole file. [start, last] is set
// for a part.
RangeAnswer requestedRange(const HttpRequest& req, const std::vector<Fault>& faults, const std::string& etag,
                           const std::string& lastModified, int64_t size, int64_t& start, int64_t& last) {
  start = 0;
  last = size - 1;
  const std::string range = req.header("range");
  const std::string ifRange = req.header("if-range");
  if (range.empty() || findFault(faults, "ignore-range")) return RangeAnswer::whole;
  if (!ifRange.empty() && ifRange != etag && ifRange != lastModified) return RangeAnswer::whole;
  if (range.rfind("bytes=", 0) != 0 || range.find(',') != std::string::npos) return RangeAnswer::whole;
  const std::string spec = range.substr(6);
  const auto dash = spec.find('-');
  if (dash == std::string::npos || dash == 0) return RangeAnswer::whole;
  start = std::atoll(spec.substr(0, dash).c_str());
  if (dash + 1 < spec.size()) last = std::min<int64_t>(last, std::atoll(spec.c_str() + dash + 1));
  return start >= size || start > last ? RangeAnswer::unsatisfiable : RangeAnswer::part;
}

// Sends `length` bytes of the file from `start`, bent by the truncate, stall, slow and corrupt
// faults. The bytes sent, or nothing when the file or the connection failed first.
std::optional<int64_t> sendBody(int fd, const fs::path& file, int64_t start, int64_t length, int64_t size,
                                const std::vector<Fault>& faults) {
  int64_t limit = length;  // bytes to send before a truncate or stall fault acts
  const Fault* truncate = findFault(faults, "truncate");
  const Fault* stall = findFault(faults, "stall");
  if (truncate) limit = std::min<int64_t>(limit, truncate->args.empty() ? 0 : std::atoll(truncate->args[0].c_str()));
  if (stall) limit = std::min<int64_t>(limit, stall->args.empty() ? 0 : std::atoll(stall->args[0].c_str()));
  double rate = 0;
  if (auto slow = findFault(faults, "slow")) rate = slow->args.empty() ? 0 : std::atof(slow->args[0].c_str());
  int64_t flipAt = -1;  // file offset of a byte sent inverted
  if (auto corrupt = findFault(faults, "corrupt"))
    flipAt = corrupt->args.empty() ? size / 2 : std::atoll(corrupt->args[0].c_str());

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
    if (got <= 0) return std::nullopt;
    const int64_t at = start + sent;
    if (flipAt >= at && flipAt < at + got) buffer[static_cast<size_t>(flipAt - at)] ^= 0xff;
    if (!sendAll(fd, buffer.data(), static_cast<size_t>(got))) return std::nullopt;
    sent += got;
    if (rate > 0) {
      auto due = began + std::chrono::duration<double>(static_cast<double>(sent) / rate);
      std::this_thread::sleep_until(due);
    }
  }
  return sent;
}

// Holds the connection open without sending until the client gives up (or the stall's for=
// seconds, a minute by default, pass).
void holdStalled(int fd, const Fault& stall) {
  double seconds = 60;
  if (auto s = stall.named.find("for"); s != stall.named.end()) seconds = std::atof(s->second.c_str());
  pollfd p{fd, POLLIN, 0};
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  char sink[4096];
  while (std::chrono::steady_clock::now() < until) {
    if (::poll(&p, 1, 100) > 0) {
      if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
    }
  }
}

// The file, whole or the range asked for, with the faults that bend the transfer.
void streamFile(Exchange& x, const fs::path& file, const std::vector<Fault>& faults) {
  auto info = x.hub.files.fileInfo(file);
  if (!info) return x.send(404, "application/json", "{\"error\":\"Entry not found\"}");
  const std::string etag = "\"" + (info->size >= x.hub.options.lfsThreshold ? info->sha256 : info->blobSHA1) + "\"";
  const std::string lastModified = httpDate(info->mtime);
  Headers headers{{"Content-Type", "application/octet-stream"}, {"Accept-Ranges", "bytes"}};
  addValidators(headers, faults, etag, lastModified);

  int64_t start = 0, last = 0;
  int status = 200;
  switch (requestedRange(x.req, faults, etag, lastModified, info->size, start, last)) {
    case RangeAnswer::unsatisfiable:
      return x.send(416, "text/plain", "", {{"Content-Range", "bytes */" + std::to_string(info->size)}});
    case RangeAnswer::part:
      status = 206;
      headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(last) + "/" +
                                                std::to_string(info->size));
      break;
    case RangeAnswer::whole: break;
  }
  const int64_t length = last - start + 1;
  x.hub.log.record(x.req, status);
  if (!sendAll(x.fd, head(status, headers, length)) || x.req.method == "HEAD") return;
  const std::optional<int64_t> sent = sendBody(x.fd, file, start, length, info->size, faults);
  const Fault* stall = findFault(faults, "stall");
  if (sent && stall && *sent < length) holdStalled(x.fd, *stall);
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

// local-hub: serves a folder of model repositories (ORG/REPO/...) over HTTP on 127.0.0.1 through
// the hub's tree-listing and file endpoints, with faults that tests can inject per path.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/crypto/Digest.h"
#include "tools/companion/Companion.h"

namespace fs = std::filesystem;

namespace {

struct Options {
  fs::path root;
  int port = 0;
  std::string bindAddress = "127.0.0.1";
  fs::path portFile;
  size_t pageSize = 0;  // 0: one page
  fs::path logFile;
  fs::path faultsFile;
  bool redirect = false;
  std::string redirectHost;  // answer file requests through this host name instead
  int64_t lfsThreshold = 1024;
  bool exitWithParent = false;
  std::vector<std::string> alsoBind;  // further addresses served on the same port
  size_t maxConnections = 256;        // connections served at once; more wait in the backlog
  double headerTimeout = 10;          // seconds a client gets to send its request head
};

Options options;
std::mutex logMutex;
std::mutex faultMutex;
std::map<std::string, int> faultUses;  // fault line -> times applied

const char* const kHelp =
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

// The name this program was started under: it is installed under another than it is built with.
std::string program = "local-hub";

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

std::string percentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  parts.push_back(cur);
  return parts;
}

// The parts of a request path, decoded before it is split, so an encoded "/" or "." cannot hide a
// step out of the root; nullopt for "..", a hidden name or a NUL anywhere.
std::optional<std::vector<std::string>> pathParts(const std::string& rawPath) {
  const std::string path = percentDecode(rawPath);
  if (path.find('\0') != std::string::npos) return std::nullopt;
  std::vector<std::string> parts;
  for (auto& part : split(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (part.front() == '.') return std::nullopt;
    parts.push_back(std::move(part));
  }
  return parts;
}

fs::path servedRoot;  // the root with every link resolved

// `p` with every link resolved, when that lies inside the root; a link that leads out is refused
// like a missing file.
std::optional<fs::path> insideRoot(const fs::path& p) {
  std::error_code ec;
  fs::path real = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  auto [rootEnd, at] = std::mismatch(servedRoot.begin(), servedRoot.end(), real.begin(), real.end());
  if (rootEnd != servedRoot.end()) return std::nullopt;
  for (; at != real.end(); ++at)
    if (at->string().starts_with('.')) return std::nullopt;  // a link to a hidden file hides nothing
  return real;
}

std::optional<fs::path> safeJoin(const std::vector<std::string>& parts) {
  fs::path p = options.root;
  for (const auto& part : parts) p /= part;
  return insideRoot(p);
}

std::string httpDate(std::time_t t) {
  std::tm g{};
  gmtime_r(&t, &g);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return buf;
}

struct FileInfo {
  int64_t size = 0;
  std::string sha256;
  std::string blobSHA1;
  std::time_t mtime = 0;
};

std::mutex hashMutex;
std::map<std::string, std::pair<std::pair<int64_t, int64_t>, FileInfo>> hashCache;

std::optional<FileInfo> fileInfo(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  int64_t stamp = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  {
    std::lock_guard lock(hashMutex);
    auto it = hashCache.find(p.string());
    if (it != hashCache.end() && it->second.first == std::make_pair(static_cast<int64_t>(st.st_size), stamp))
      return it->second.second;
  }
  FileInfo info;
  info.size = st.st_size;
  info.mtime = st.st_mtim.tv_sec;
  auto sha = platform::crypto::sha256OfFile(p);
  auto blob = platform::crypto::gitBlobSHA1OfFile(p);
  if (!sha || !blob) return std::nullopt;
  info.sha256 = *sha;
  info.blobSHA1 = *blob;
  std::lock_guard lock(hashMutex);
  hashCache[p.string()] = {{info.size, stamp}, info};
  return info;
}

struct Fault {
  std::string kind;  // status, html, html-octet, truncate, stall, drop, no-etag, weak-etag, ignore-range, delay, slow
  std::vector<std::string> args;
  std::map<std::string, std::string> named;
};

bool pathMatches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*')
    return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  return pattern == path;
}

// The faults file is read on every request so tests can change it between attempts. A line is
// "PATH FAULT [ARGS...] [times=N]"; PATH may end in "*" to match a prefix; "#" starts a comment.
std::vector<Fault> faultsFor(const std::string& path) {
  std::vector<Fault> out;
  if (options.faultsFile.empty()) return out;
  std::ifstream in(options.faultsFile);
  std::string line;
  std::lock_guard lock(faultMutex);
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string pattern, kind;
    words >> pattern >> kind;
    if (kind.empty() || !pathMatches(pattern, path)) continue;
    Fault f;
    f.kind = kind;
    std::string w;
    while (words >> w) {
      auto eq = w.find('=');
      if (eq != std::string::npos)
        f.named[w.substr(0, eq)] = w.substr(eq + 1);
      else
        f.args.push_back(w);
    }
    if (auto t = f.named.find("times"); t != f.named.end()) {
      int limit = std::atoi(t->second.c_str());
      if (faultUses[line] >= limit) continue;
    }
    ++faultUses[line];
    out.push_back(f);
  }
  return out;
}

const Fault* findFault(const std::vector<Fault>& faults, const std::string& kind) {
  for (const auto& f : faults)
    if (f.kind == kind) return &f;
  return nullptr;
}

struct HttpRequest {
  std::string method, target, path, query;
  std::string local;                           // the address the request arrived at
  std::map<std::string, std::string> headers;  // lower-case names
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}
bool sendAll(int fd, const std::string& s) { return sendAll(fd, s.data(), s.size()); }

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string head(int status, const std::vector<std::pair<std::string, std::string>>& headers, int64_t length) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  for (const auto& [k, v] : headers) h += k + ": " + v + "\r\n";
  if (length >= 0) h += "Content-Length: " + std::to_string(length) + "\r\n";
  h += "Connection: close\r\n\r\n";
  return h;
}

void logRequest(const HttpRequest& req, int status) {
  if (options.logFile.empty()) return;
  std::string line = req.method + " " + req.target + " " + std::to_string(status);
  if (auto r = req.header("range"); !r.empty()) line += " range=" + r;
  if (auto r = req.header("if-range"); !r.empty()) line += " if-range=" + r;
  auto auth = req.header("authorization");
  // The shape of the credential only; a test server's log is still no place for a token.
  if (req.headers.count("authorization") == 0)
    line += " auth=none";
  else if (trim(auth) == "Bearer")
    line += " auth=bearer-empty";
  else if (auth.rfind("Bearer ", 0) == 0)
    line += " auth=bearer";
  else
    line += " auth=other";
  if (!req.local.empty() && req.local != options.bindAddress) line += " local=" + req.local;
  line += "\n";
  std::lock_guard lock(logMutex);
  std::ofstream out(options.logFile, std::ios::app);
  out << line;
}

void sendSimple(int fd, const HttpRequest& req, int status, const std::string& contentType, const std::string& body,
                std::vector<std::pair<std::string, std::string>> extra = {}) {
  extra.emplace_back("Content-Type", contentType);
  logRequest(req, status);
  sendAll(fd, head(status, extra, static_cast<int64_t>(body.size())));
  if (req.method != "HEAD") sendAll(fd, body);
}

std::string hostBase(const HttpRequest& req, const std::string& hostOverride = {}) {
  std::string host = req.header("host");
  if (host.empty()) host = options.bindAddress + ":" + std::to_string(options.port);
  if (!hostOverride.empty()) {
    auto colon = host.rfind(':');
    std::string port = colon == std::string::npos ? "" : host.substr(colon);
    host = hostOverride + port;
  }
  return "http://" + host;
}

// Common faults that replace the whole answer. Returns true when the request was answered.
bool applyAnswerFaults(int fd, const HttpRequest& req, const std::vector<Fault>& faults) {
  if (auto f = findFault(faults, "delay")) {
    double s = f->args.empty() ? 1 : std::atof(f->args[0].c_str());
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
  }
  if (findFault(faults, "drop")) {
    logRequest(req, 0);
    return true;
  }
  if (auto f = findFault(faults, "status")) {
    int status = f->args.empty() ? 500 : std::atoi(f->args[0].c_str());
    std::vector<std::pair<std::string, std::string>> extra;
    if (auto ra = f->named.find("retry-after"); ra != f->named.end()) {
      std::string v = ra->second;
      if (v.rfind("date+", 0) == 0) v = httpDate(std::time(nullptr) + std::atol(v.c_str() + 5));
      for (auto& c : v)
        if (c == '_') c = ' ';
      extra.emplace_back("Retry-After", v);
    }
    sendSimple(fd, req, status, "application/json", "{\"error\":\"injected\"}", extra);
    return true;
  }
  if (auto f = findFault(faults, "body")) {
    std::string body;
    if (!f->args.empty()) {
      std::ifstream in(f->args[0], std::ios::binary);
      body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    int status = 200;
    if (auto st = f->named.find("status"); st != f->named.end()) status = std::atoi(st->second.c_str());
    std::string type = "application/json";
    if (auto t = f->named.find("type"); t != f->named.end()) type = t->second;
    sendSimple(fd, req, status, type, body);
    return true;
  }
  if (findFault(faults, "html")) {
    sendSimple(fd, req, 200, "text/html; charset=utf-8",
               "<!DOCTYPE html>\n<html><head><title>Sign in</title></head><body>Log in to continue</body></html>\n");
    return true;
  }
  if (findFault(faults, "html-octet")) {
    sendSimple(fd, req, 200, "application/octet-stream",
               "  <!doctype html>\n<html><body>Service temporarily unavailable</body></html>\n");
    return true;
  }
  return false;
}

void serveTree(int fd, const HttpRequest& req, const std::vector<std::string>& parts,
               const std::vector<Fault>& faults) {
  // parts: api models ORG REPO tree REV [PATH...]
  if (parts.size() < 6) return sendSimple(fd, req, 404, "application/json", "{\"error\":\"Not found\"}");
  std::vector<std::string> repoParts{parts[2], parts[3]};
  std::vector<std::string> inner(parts.begin() + 6, parts.end());
  auto repoDir = safeJoin(repoParts);
  std::vector<std::string> all = repoParts;
  all.insert(all.end(), inner.begin(), inner.end());
  auto dir = safeJoin(all);
  std::error_code ec;
  if (!repoDir || !fs::is_directory(*repoDir, ec))
    return sendSimple(fd, req, 404, "application/json", "{\"error\":\"Repository not found\"}");
  if (!dir || !fs::is_directory(*dir, ec))
    return sendSimple(fd, req, 404, "application/json", "{\"error\":\"Entry not found\"}");

  std::vector<fs::directory_entry> entries;
  for (const auto& e : fs::directory_iterator(*dir, ec)) {
    auto n = e.path().filename().string();
    if (!n.empty() && n[0] == '.') continue;
    if (!insideRoot(e.path())) continue;
    entries.push_back(e);
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });

  size_t cursor = 0;
  for (const auto& kv : split(req.query, '&'))
    if (kv.rfind("cursor=", 0) == 0) cursor = static_cast<size_t>(std::atoll(kv.c_str() + 7));
  size_t end = options.pageSize == 0 ? entries.size() : std::min(entries.size(), cursor + options.pageSize);

  std::string prefix;
  for (const auto& p : inner)
    if (!p.empty() && p != ".") prefix += p + "/";
  auto array = nlohmann::json::array();
  for (size_t i = cursor; i < end; ++i) {
    const auto& e = entries[i];
    std::string path = prefix + e.path().filename().string();
    nlohmann::json j;
    if (e.is_directory(ec)) {
      j = {{"type", "directory"}, {"oid", platform::crypto::sha1Hex(path)}, {"size", 0}, {"path", path}};
    } else {
      auto real = insideRoot(e.path());
      auto info = real ? fileInfo(*real) : std::nullopt;
      if (!info) continue;
      j = {{"type", "file"}, {"size", info->size}, {"path", path}};
      if (info->size >= options.lfsThreshold) {
        std::string pointer = "version https://git-lfs.github.com/spec/v1\noid sha256:" + info->sha256 + "\nsize " +
                              std::to_string(info->size) + "\n";
        j["oid"] = platform::crypto::sha1Hex("blob " + std::to_string(pointer.size()) + std::string(1, '\0') + pointer);
        j["lfs"] = {{"oid", info->sha256}, {"size", info->size}, {"pointerSize", pointer.size()}};
      } else {
        j["oid"] = info->blobSHA1;
      }
    }
    array.push_back(j);
  }
  std::vector<std::pair<std::string, std::string>> extra;
  if (end < entries.size()) {
    const Fault* elsewhere = findFault(faults, "next-host");
    std::string host = elsewhere && !elsewhere->args.empty() ? elsewhere->args[0] : std::string();
    extra.emplace_back("Link",
                       "<" + hostBase(req, host) + req.path + "?cursor=" + std::to_string(end) + ">; rel=\"next\"");
  }
  sendSimple(fd, req, 200, "application/json", array.dump(), extra);
}

void streamFile(int fd, const HttpRequest& req, const fs::path& file, const std::vector<Fault>& faults) {
  auto info = fileInfo(file);
  if (!info) return sendSimple(fd, req, 404, "application/json", "{\"error\":\"Entry not found\"}");
  std::string etag = "\"" + (info->size >= options.lfsThreshold ? info->sha256 : info->blobSHA1) + "\"";
  std::string lastModified = httpDate(info->mtime);
  std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/octet-stream"},
                                                           {"Accept-Ranges", "bytes"}};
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
          return sendSimple(fd, req, 416, "text/plain", "",
                            {{"Content-Range", "bytes */" + std::to_string(info->size)}});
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
  logRequest(req, status);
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

void serveResolve(int fd, const HttpRequest& req, const std::vector<std::string>& parts, bool viaStorage) {
  // parts: ORG REPO resolve REV PATH...   or   _storage ORG REPO REV PATH...
  // Either way the revision is the fourth part and the path follows it.
  if (parts.size() < 5) return sendSimple(fd, req, 404, "application/json", "{\"error\":\"Not found\"}");
  const size_t first = viaStorage ? 1 : 0;
  const std::string& org = parts[first];
  const std::string& repo = parts[first + 1];
  const std::string& rev = parts[3];
  const std::vector<std::string> rel(parts.begin() + 4, parts.end());
  std::vector<std::string> all{org, repo};
  all.insert(all.end(), rel.begin(), rel.end());
  auto file = safeJoin(all);
  std::error_code ec;
  if (!file || !fs::is_regular_file(*file, ec))
    return sendSimple(fd, req, 404, "application/json", "{\"error\":\"Entry not found\"}");
  if (!viaStorage && (options.redirect || !options.redirectHost.empty())) {
    std::string location = hostBase(req, options.redirectHost) + "/_storage/" + org + "/" + repo + "/" + rev;
    for (const auto& r : rel) location += "/" + r;
    return sendSimple(fd, req, 302, "text/plain", "", {{"Location", location}});
  }
  // Faults name the file by its resolve path, whichever way the request reached it.
  std::string canonical = "/" + org + "/" + repo + "/resolve/" + rev;
  for (const auto& r : rel) canonical += "/" + r;
  auto faults = faultsFor(canonical);
  if (applyAnswerFaults(fd, req, faults)) return;
  streamFile(fd, req, *file, faults);
}

// The request head, or nothing when the client closes, sends too much, or is slower than the
// header timeout: a client that trickles bytes must not hold a connection slot for ever.
std::optional<HttpRequest> readRequest(int fd) {
  std::string data;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.headerTimeout);
  while (data.find("\r\n\r\n") == std::string::npos) {
    if (data.size() > 64 * 1024) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;  // the deadline is checked above
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<size_t>(n));
  }
  HttpRequest req;
  std::istringstream in(data.substr(0, data.find("\r\n\r\n")));
  std::string line;
  std::getline(in, line);
  std::istringstream first(trim(line));
  std::string version;
  first >> req.method >> req.target >> version;
  if (req.method.empty() || req.target.empty()) return std::nullopt;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    req.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
  }
  // A client that takes this server for its proxy sends absolute targets; serve them the same.
  std::string origin = req.target;
  for (const char* scheme : {"http://", "https://"}) {
    if (origin.rfind(scheme, 0) == 0) {
      size_t slash = origin.find('/', std::strlen(scheme));
      origin = slash == std::string::npos ? "/" : origin.substr(slash);
    }
  }
  auto q = origin.find('?');
  req.path = q == std::string::npos ? origin : origin.substr(0, q);
  req.query = q == std::string::npos ? "" : origin.substr(q + 1);
  return req;
}

std::mutex slotMutex;
std::condition_variable slotFreed;
size_t activeConnections = 0;

// Counts a connection for as long as its handler runs.
struct ConnectionSlot {
  ConnectionSlot() {
    std::lock_guard lock(slotMutex);
    ++activeConnections;
  }
  ~ConnectionSlot() {
    {
      std::lock_guard lock(slotMutex);
      --activeConnections;
    }
    slotFreed.notify_one();
  }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
};

void handle(int fd, const std::shared_ptr<ConnectionSlot>& /*held until the handler returns*/) {
  // A client that stops reading cannot hold its thread for ever either.
  timeval sendTimeout{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
  auto req = readRequest(fd);
  if (req) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    char text[INET_ADDRSTRLEN] = {0};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
      req->local = text;
    if (req->method != "GET" && req->method != "HEAD") {
      sendSimple(fd, *req, 405, "text/plain", "");
    } else {
      // A path that does not decode has no parts, so it meets none of the routes below: 404.
      const std::vector<std::string> parts = pathParts(req->path).value_or(std::vector<std::string>{});
      if (parts.size() >= 5 && parts[0] == "api" && parts[1] == "models" && parts[4] == "tree") {
        auto faults = faultsFor(req->path);
        if (!applyAnswerFaults(fd, *req, faults)) serveTree(fd, *req, parts, faults);
      } else if (!parts.empty() && parts[0] == "_storage") {
        serveResolve(fd, *req, parts, true);
      } else if (parts.size() >= 4 && parts[2] == "resolve") {
        serveResolve(fd, *req, parts, false);
      } else {
        sendSimple(fd, *req, 404, "application/json", "{\"error\":\"Not found\"}");
      }
    }
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

// A whole number in [0, maximum] written with decimal digits only.
std::optional<long long> whole(const std::string& text, long long maximum) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > maximum) return std::nullopt;
  return v;
}

// Reads the command line into `options`; returns what is wrong with it, empty when nothing is.
std::string parseArgs(int argc, char** argv) {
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
    const bool takesValue = a == "--root" || a == "--port" || a == "--bind" || a == "--port-file" ||
                            a == "--page-size" || a == "--log" || a == "--faults" || a == "--redirect-host" ||
                            a == "--lfs-threshold" || a == "--also-bind" || a == "--max-connections" ||
                            a == "--header-timeout";
    if (!takesValue) return a.rfind("-", 0) == 0 ? "unknown option " + a : "unexpected argument " + a;
    if (i + 1 >= argc) return a + " needs a value";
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
      if (!n || *n < 1) return "--max-connections needs a whole number from 1, not " + v;
      options.maxConnections = static_cast<size_t>(*n);
    } else if (a == "--header-timeout") {
      char* end = nullptr;
      const double t = std::strtod(v.c_str(), &end);
      if (v.empty() || *end != '\0' || !(t > 0) || t > 1e6)
        return "--header-timeout needs a number of seconds, not " + v;
      options.headerTimeout = std::max(0.001, t);
    } else {
      options.alsoBind.push_back(v);
    }
  }
  if (options.root.empty()) return "--root DIR is required";
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 0 && argv[0] && !fs::path(argv[0]).filename().empty()) program = fs::path(argv[0]).filename().string();
  const std::string help = vantrel::companion::helpNamed(kHelp, "local-hub", program);
  if (auto status = vantrel::companion::answerStandardOptions(argc, argv, program, help)) return *status;
  if (std::string problem = parseArgs(argc, argv); !problem.empty()) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), vantrel::companion::seeHelp(problem, program).c_str());
    return 1;
  }
  std::error_code ec;
  if (!fs::is_directory(options.root, ec)) {
    std::fprintf(stderr, "%s: not a folder: %s\n", program.c_str(), options.root.c_str());
    return 1;
  }
  options.root = fs::absolute(options.root);
  servedRoot = fs::canonical(options.root, ec);
  if (ec) {
    std::fprintf(stderr, "local-hub: cannot resolve %s: %s\n", options.root.c_str(), ec.message().c_str());
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  if (options.exitWithParent) {
    // A test that dies must not leave its server running (and holding the test runner's pipes).
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() == 1) return 1;
  }

  std::vector<int> servers;
  auto listenOn = [&](const std::string& address, int port) -> bool {
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
      std::fprintf(stderr, "%s: bad bind address %s\n", program.c_str(), address.c_str());
      return false;
    }
    if (::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(server, 64) != 0) {
      std::fprintf(stderr, "%s: cannot listen on %s:%d: %s\n", program.c_str(), address.c_str(), port,
                   std::strerror(errno));
      return false;
    }
    if (port == 0) {
      socklen_t len = sizeof addr;
      ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
      options.port = ntohs(addr.sin_port);
    }
    servers.push_back(server);
    return true;
  };
  if (!listenOn(options.bindAddress, options.port)) return 1;
  for (const auto& address : options.alsoBind)
    if (!listenOn(address, options.port)) return 1;

  if (!options.portFile.empty()) {
    auto tmp = options.portFile;
    tmp += ".tmp";
    {
      std::ofstream out(tmp);
      out << options.port << "\n";
    }
    fs::rename(tmp, options.portFile, ec);
  }
  std::printf("%d\n", options.port);
  std::fflush(stdout);

  std::vector<pollfd> waiting;
  for (int server : servers) waiting.push_back({server, POLLIN, 0});
  for (;;) {
    {
      // At the cap, connections wait in the listen backlog instead of taking a thread each.
      std::unique_lock lock(slotMutex);
      slotFreed.wait(lock, [] { return activeConnections < options.maxConnections; });
    }
    if (::poll(waiting.data(), waiting.size(), -1) < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    for (auto& w : waiting) {
      if (!(w.revents & POLLIN)) continue;
      int fd = ::accept4(w.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors or memory, the socket stays readable: without a pause the loop
        // would spin a core until a handler ends.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      auto slot = std::make_shared<ConnectionSlot>();
      try {
        std::thread(handle, fd, std::move(slot)).detach();
      } catch (const std::system_error&) {
        ::close(fd);  // no thread to spare: the client sees the connection close
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
}

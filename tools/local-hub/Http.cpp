/*
 * Reads one request head from a socket and supplies the pieces for answering it. readRequest
 * collects bytes until the blank line, then splits them into method, target, headers, path and
 * query. Answers go the other way: head builds the status line and headers as text, and sendAll
 * pushes text or raw bytes out completely. The functions keep no state between calls.
 */
#include "tools/local-hub/Http.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

namespace localhub {
namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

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

}  // namespace

// Also strips the "\r" that getline leaves at the end of each header line. Blank input gives "".
std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

std::string percentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A "%" without two hex digits after it is kept as it stands, so "%zz" and a final "%4" pass
    // through. Decoding happens once: "%2541" becomes "%41", not "A".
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

// Empty parts are kept: "/a/b" gives "", "a" and "b", and an empty string gives one empty part.
// Callers that index the result must allow for the leading one.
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

std::string httpDate(std::time_t t) {
  std::tm g{};
  gmtime_r(&t, &g);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return buf;
}

bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // send may take only part of the data, hence the loop. Without MSG_NOSIGNAL, writing to a
    // connection the client has closed would raise SIGPIPE and by default end the whole process.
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

std::string head(int status, const Headers& headers, int64_t length) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  for (const auto& [k, v] : headers) h += k + ": " + v + "\r\n";
  if (length >= 0) h += "Content-Length: " + std::to_string(length) + "\r\n";
  h += "Connection: close\r\n\r\n";
  return h;
}

std::optional<HttpRequest> readRequest(int fd, double headerTimeout) {
  std::string data;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(headerTimeout);
  while (data.find("\r\n\r\n") == std::string::npos) {
    // Checked before each read, so the data can pass 64 KiB by at most one buffer.
    if (data.size() > 64 * 1024) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // The cast to milliseconds above rounds down, so one is added to avoid waking just short of
    // the deadline. The cap keeps the value within an int; a longer wait simply goes round the
    // loop again.
    int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;  // the deadline is checked above
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<size_t>(n));
  }
  HttpRequest req;
  // Anything received after the blank line is dropped, so a request body is not available to
  // callers.
  std::istringstream in(data.substr(0, data.find("\r\n\r\n")));
  std::string line;
  std::getline(in, line);
  std::istringstream first(trim(line));
  std::string version;
  first >> req.method >> req.target >> version;
  if (req.method.empty() || req.target.empty()) return std::nullopt;
  while (std::getline(in, line)) {
    // Splits at the first colon, so "Host: hub:8080" keeps its port. A line without a colon is
    // skipped, and a repeated header keeps its last value.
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

}  // namespace localhub

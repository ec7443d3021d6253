#pragma once
// HTTP/1.1 as far as the server speaks it: one request head read per connection, answers written
// whole with "Connection: close".
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace localhub {

struct HttpRequest {
  std::string method, target, path, query;
  std::string local;                           // the address the request arrived at
  std::map<std::string, std::string> headers;  // lower-case names
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// The request head, or nothing when the client closes, sends too much, or is slower than
// `headerTimeout` seconds: a client that trickles bytes must not hold a connection slot for ever.
std::optional<HttpRequest> readRequest(int fd, double headerTimeout);

// The status line and headers, with Content-Length when `length` is not negative.
std::string head(int status, const Headers& headers, int64_t length);
bool sendAll(int fd, const char* data, size_t size);
bool sendAll(int fd, const std::string& s);

std::string httpDate(std::time_t t);
std::string trim(const std::string& s);
std::vector<std::string> split(const std::string& s, char sep);
std::string percentDecode(const std::string& s);

}  // namespace localhub

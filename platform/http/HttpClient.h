#pragma once
// A small HTTP client on libcurl: data requests and streamed transfers, redirects followed by
// hand so credentials never leave the origin they were meant for, TLS always verified, prompt
// cancellation through platform::cancellation.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/Url.h"

namespace platform::http {

// Transport failures (no HTTP status was received, or the transfer broke off).
class TransportError : public std::runtime_error {
 public:
  enum class Code {
    timedOut,
    cannotConnectToHost,
    cannotFindHost,
    networkConnectionLost,
    notConnectedToInternet,
    dnsLookupFailed,
    secureConnectionFailed,
    resourceUnavailable,
    cancelled,
    badURL,
    tooManyRedirects,
    badServerResponse,
    other,
  };
  TransportError(Code code, int curlCode, const std::string& message)
      : std::runtime_error(message), code_(code), curlCode_(curlCode) {}
  Code code() const { return code_; }
  int curlCode() const { return curlCode_; }

 private:
  Code code_;
  int curlCode_;
};

// Header names compare case-insensitively; the last value of a repeated header wins.
class Headers {
 public:
  void add(std::string name, std::string value);
  std::optional<std::string> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& all() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct Request {
  std::string url;
  std::string method = "GET";
  Headers headers;
  double timeout = 60;  // seconds without any progress before the transfer fails with timedOut
  // In-memory fetches only: a larger body fails instead of exhausting memory (0: no limit).
  int64_t maxBodyBytes = 0;
};

// The final response after redirects.
struct Response {
  long statusCode = 0;
  std::string url;  // the final URL
  Headers headers;
  // Content-Length of the final response, or -1 when unknown.
  int64_t expectedContentLength = -1;
  std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
};

struct SessionConfiguration {
  std::optional<ProxySettings> proxies;
  int maxRedirects = 10;
};

// What a streamed transfer tells its receiver. Returning false from any of them aborts the
// transfer; `stream` then throws whatever the receiver reports through `abortError`.
class StreamReceiver {
 public:
  virtual ~StreamReceiver() = default;
  // The head of the final (non-redirect) response.
  virtual bool onResponse(const Response& response) = 0;
  virtual bool onData(const char* data, size_t size) = 0;
  // Called about every 100 ms while the transfer runs; false aborts.
  virtual bool onTick() { return true; }
};

class Session {
 public:
  explicit Session(SessionConfiguration configuration = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  const SessionConfiguration& configuration() const { return configuration_; }

  // Loads the whole body into memory. Throws TransportError, or CancellationError when the
  // process is cancelled.
  Response fetch(const Request& request, std::string& body) const;

  // Streams the body to `receiver`. Returns the final response. An abort by the receiver
  // returns normally with `aborted` set; the caller knows why.
  struct StreamResult {
    Response response;
    bool aborted = false;
  };
  StreamResult stream(const Request& request, StreamReceiver& receiver) const;

 private:
  SessionConfiguration configuration_;
  // Connections, DNS answers and TLS sessions shared by the session's requests.
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

// Parses an HTTP date ("EEE, dd MMM yyyy HH:mm:ss zzz", GMT) to seconds since the epoch.
std::optional<int64_t> parseHTTPDate(const std::string& text);

}  // namespace platform::http

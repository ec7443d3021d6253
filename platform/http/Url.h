#pragma once
// URL parsing and building on libcurl's URL parser.
#include <optional>
#include <string>

namespace platform::http {

struct ParsedURL {
  std::string scheme;         // lower case
  std::string host;           // lower case, without brackets for IPv6
  std::optional<int> port;    // as written; none when the URL gives no port
  std::string path;           // with leading "/", still percent-encoded
  std::string query;          // without "?"
  int effectivePort() const;  // port, or the scheme's default (80, 443)
};

// Parses an absolute URL (a scheme and a host are required). Nothing when it does not parse.
std::optional<ParsedURL> parseURL(const std::string& text);

// True when both URLs name the same scheme, host and port.
bool sameOrigin(const ParsedURL& a, const ParsedURL& b);

// Resolves `reference` (absolute or relative, as in a Location header) against `base`.
std::optional<std::string> resolveReference(const std::string& base, const std::string& reference);

// Percent-encodes everything outside the characters allowed in a URL path ("/" stays).
std::string percentEncodePath(const std::string& path);

struct Proxy {
  std::string host;
  int port = 0;
};
// Proxies per scheme of the request: `https` for https URLs, `http` for http URLs.
struct ProxySettings {
  std::optional<Proxy> https;
  std::optional<Proxy> http;
};

}  // namespace platform::http

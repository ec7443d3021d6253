/*
 * Splits, compares and resolves URLs with libcurl's parser and escapes paths by hand. parseURL
 * normalises scheme and host to lower case, and sameOrigin depends on that because it compares the
 * strings exactly. Failures come back as an empty optional, not as an exception.
 */
#include "platform/http/Url.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>

namespace platform::http {
namespace {

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  // curl allocates the string it returns, so it is copied and released here. A part the URL lacks
  // yields nothing.
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

int ParsedURL::effectivePort() const {
  if (port) return *port;
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return 0;
}

std::optional<ParsedURL> parseURL(const std::string& text) {
  UrlHandle u;
  if (!u.h) return std::nullopt;
  // The flag accepts schemes curl cannot transfer, so callers that need http or https must check
  // the scheme themselves.
  if (curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  ParsedURL p;
  auto scheme = u.get(CURLUPART_SCHEME);
  auto host = u.get(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  p.scheme = lower(*scheme);
  p.host = lower(*host);
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  if (auto port = u.get(CURLUPART_PORT)) {
    try {
      p.port = std::stoi(*port);
    } catch (...) {
      return std::nullopt;
    }
  }
  p.path = u.get(CURLUPART_PATH).value_or("/");
  p.query = u.get(CURLUPART_QUERY).value_or("");
  return p;
}

bool sameOrigin(const ParsedURL& a, const ParsedURL& b) {
  return a.scheme == b.scheme && a.host == b.host && a.effectivePort() == b.effectivePort();
}

std::optional<std::string> resolveReference(const std::string& base, const std::string& reference) {
  UrlHandle u;
  if (!u.h) return std::nullopt;
  if (curl_url_set(u.h, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.h, CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  return u.get(CURLUPART_URL);
}

std::string percentEncodePath(const std::string& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    bool allowed = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '!' || c == '$' ||
                   c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' ||
                   c == '=' || c == ':' || c == '@' || c == '/';
    // isalnum depends on the locale, so bytes from 0x80 up are always escaped. "%" is escaped too,
    // so the input must not be encoded already: "%20" would become "%2520".
    if (allowed && c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace platform::http

/*
 * Shared pieces for talking to the model hub: one lazily built session, a process-wide offline
 * flag, token lookup and the parsing of replies. authorize compares the request's URL with
 * ModelRegistry::baseURL before it attaches a token, so the URL must be set first. The reply
 * helpers work on a body or header already received and keep no state: validateJSONResponse
 * throws, while retryAfter and nextPageURL report an absent or unusable header as nullopt. The
 * offline flag is merely stored here, so code that sends requests has to consult offlineMode
 * itself.
 */
#include "engine/models/HFClient.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "engine/models/DownloadTypes.h"
#include "engine/models/ModelRegistry.h"
#include "engine/models/StoreSupport.h"

namespace corva::HFClient {
namespace {

// Atomic, so one thread can flip the switch while others read it; session() does not look at it.
std::atomic<bool> offline{false};

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Length of a Unicode white-space or line-break character encoded at s[i] (0 when none).
size_t unicodeSpaceAt(std::string_view s, size_t i) {
  // Bytes are compared as unsigned char because plain char may be signed, and then 0xC2 would
  // never match.
  auto u = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  if (isSpace(u(i))) return 1;
  if (i + 1 < s.size() && u(i) == 0xC2 && (u(i + 1) == 0x85 || u(i + 1) == 0xA0)) return 2;
  // Three-byte spaces under E2 80: U+2000 to U+200A, the line and paragraph separators (A8, A9)
  // and the narrow no-break space (AF). U+2003, for example, is E2 80 83 and returns 3.
  if (i + 2 < s.size() && u(i) == 0xE2 && u(i + 1) == 0x80 &&
      ((u(i + 2) >= 0x80 && u(i + 2) <= 0x8A) || u(i + 2) == 0xA8 || u(i + 2) == 0xA9 || u(i + 2) == 0xAF))
    return 3;
  if (i + 2 < s.size() && u(i) == 0xE3 && u(i + 1) == 0x80 && u(i + 2) == 0x80) return 3;
  return 0;
}

std::string_view trimLeading(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = unicodeSpaceAt(s, i);
    if (n == 0) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trimTrailing(std::string_view s) {
  while (!s.empty() && isSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length; 0 marks a stray continuation byte or a lead of 0xF8
    // and above.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past U+10FFFF. C0 80, for example, decodes to
    // 0 with n == 2, which is below 0x80.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

// The first `count` code points of valid UTF-8 text.
std::string firstCharacters(std::string_view s, size_t count) {
  size_t i = 0, taken = 0;
  while (i < s.size() && taken < count) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Steps by lead byte alone, which is right only for text that validUTF8 has accepted; the
    // caller checks that first.
    i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    ++taken;
  }
  return std::string(s.substr(0, std::min(i, s.size())));
}

// Only `s` is lowered, so `prefix` must already be lower case.
bool startsWithLower(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

bool isDecimalNumber(const std::string& s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
  // "+" do not.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

}  // namespace

platform::http::SessionConfiguration sessionConfiguration() {
  // Built once, on the first call, and thread-safe as a function-local static. Proxy settings
  // changed after that are not picked up.
  static const platform::http::SessionConfiguration configuration = [] {
    platform::http::SessionConfiguration c;
    c.proxies = ModelRegistry::configureProxySettings();
    return c;
  }();
  return configuration;
}

const platform::http::Session& session() {
  static const platform::http::Session shared(sessionConfiguration());
  return shared;
}

bool offlineMode() { return offline.load(); }
void setOfflineMode(bool on) { offline.store(on); }

std::optional<std::string> huggingFaceToken() {
  for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"})
    if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

bool isHubOrigin(const std::string& url) {
  auto target = platform::http::parseURL(url);
  auto hub = platform::http::parseURL(ModelRegistry::baseURL());
  // If either address fails to parse the answer is false, so authorize withholds the token.
  return target && hub && platform::http::sameOrigin(*target, *hub);
}

void authorize(platform::http::Request& request) {
  // A listing may name its next page, and a file its mirror, anywhere; the token is the hub's alone.
  if (!isHubOrigin(request.url)) return;
  if (auto token = huggingFaceToken()) request.headers.add("Authorization", "Bearer " + *token);
}

bool looksLikeHTML(std::string_view data) {
  auto text = trimLeading(data.substr(0, std::min<size_t>(512, data.size())));
  return startsWithLower(text, "<!doctype html") || startsWithLower(text, "<html") || startsWithLower(text, "<?xml");
}

void validateJSONResponse(std::string_view data, const std::string& path) {
  auto head = data.substr(0, std::min<size_t>(512, data.size()));
  // The cut at 512 bytes can split a multi-byte character and make good text fail this test. Such
  // a body is then judged only by the markers in looksLikeHTML.
  if (validUTF8(head)) {
    auto trimmed = trimTrailing(trimLeading(head));
    // No JSON value starts with '<', so that character alone is enough to refuse the body. The
    // error carries at most 100 code points of the page.
    if ((!trimmed.empty() && trimmed.front() == '<') || looksLikeHTML(data))
      throw DownloadError::htmlErrorResponse(path, firstCharacters(trimmed, 100));
    return;
  }
  if (looksLikeHTML(data)) throw DownloadError::htmlErrorResponse(path, "");
}

std::optional<double> retryAfter(const platform::http::Response& response) {
  auto value = response.header("Retry-After");
  if (!value) return std::nullopt;
  // Checked before strtod, which would also take "inf", "nan", hex or just the leading digits of
  // other text. "120" gives 120.0 and "-5" gives 0.0.
  if (isDecimalNumber(*value)) {
    double v = std::strtod(value->c_str(), nullptr);
    if (!(v > 0)) return 0.0;
    return v;
  }
  // A date becomes the seconds left until then by the system clock; one already past gives 0.
  if (auto date = platform::http::parseHTTPDate(*value)) {
    auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    double delta = static_cast<double>(*date) - now;
    return delta > 0 ? delta : 0.0;
  }
  return std::nullopt;
}

std::optional<std::string> nextPageURL(const platform::http::Response& response) {
  auto header = response.header("Link");
  if (!header) return std::nullopt;
  const std::string& link = *header;
  size_t pos = 0;
  for (;;) {
    size_t open = link.find('<', pos);
    if (open == std::string::npos) return std::nullopt;
    size_t close = link.find('>', open + 1);
    if (close == std::string::npos) return std::nullopt;
    std::string address = link.substr(open + 1, close - open - 1);
    // The search starts after '>', so a comma inside the address does not end the entry.
    size_t comma = link.find(',', close + 1);
    // Only the parameters are lowered; the address keeps its case, which matters in paths and
    // cursors.
    std::string params =
        store::lowercased(link.substr(close + 1, comma == std::string::npos ? std::string::npos : comma - close - 1));
    size_t rel = params.find("rel=");
    if (rel != std::string::npos) {
      size_t start = rel + 4;
      size_t semi = params.find(';', start);
      std::string value =
          store::trimmed(params.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
      while (!value.empty() && value.front() == '"') value.erase(0, 1);
      while (!value.empty() && value.back() == '"') value.pop_back();
      size_t i = 0;
      while (i < value.size()) {
        size_t sp = value.find(' ', i);
        std::string part = value.substr(i, sp == std::string::npos ? std::string::npos : sp - i);
        // One rel may hold several space-separated words, so "prev next" matches on its second
        // word while "nextish" does not match.
        if (part == "next") {
          if (!platform::http::parseURL(address)) return std::nullopt;
          return address;
        }
        if (sp == std::string::npos) break;
        i = sp + 1;
      }
    }
    if (comma == std::string::npos) return std::nullopt;
    pos = comma + 1;
  }
}

}  // namespace corva::HFClient

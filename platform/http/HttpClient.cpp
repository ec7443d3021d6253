/*
 * Runs HTTP requests on libcurl, one easy and one multi handle per hop, and follows redirects in
 * its own loop. While curl works, its callbacks parse each head into a Hop and pass the final
 * response's head and body to the caller's receiver. Exceptions and aborts raised there are noted
 * in the Hop and acted on once the handle has left the multi. In-memory loads are the same
 * streamed transfer with a receiver that appends to a string. A session's requests share curl's
 * DNS, TLS session and connection caches, guarded by mutexes.
 */
#include "platform/http/HttpClient.h"

#include <curl/curl.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>

#include "platform/concurrency/Cancellation.h"
#include "platform/text/Escape.h"

namespace platform::http {
namespace {

// call_once lets sessions be constructed on several threads at once: one runs the curl set-up and
// the others wait until it is done.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The casts matter: std::tolower is undefined for a negative char, which a byte above 127 is where
// char is signed.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Also strips the CR LF that ends a header line, so the blank line closing a head comes out empty,
// which is what readHeader tests for.
std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

// Expects the host as parseURL gives it: lower case, and IPv6 without brackets.
bool isLoopback(const std::string& host) { return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0; }

// One hop of a request: the head being parsed and where the body goes.
struct Hop {
  StreamReceiver* receiver = nullptr;
  Response response;
  // Set at the blank line ending a head with status 200 or above; if it is still false after a
  // transfer without error, stream reports a missing response.
  bool headDone = false;
  bool isRedirect = false;
  // Tells a stop the receiver asked for from a real failure, since curl reports both as an error.
  bool receiverAborted = false;
  // What a receiver threw inside a callback; rethrown once curl has let go of the transfer,
  // since no exception may cross libcurl's C frames.
  std::exception_ptr thrown;
};

// Runs one callback body; an exception is kept for later and stops the transfer (0 bytes taken).
template <class F>
size_t guarded(Hop* hop, F&& body) {
  try {
    return body();
  } catch (...) {
    hop->thrown = std::current_exception();
    return 0;
  }
}

// Called by curl once per header line, status line and closing blank line included. Returning n
// accepts the line; returning 0 makes curl stop the transfer.
size_t readHeader(Hop* hop, char* buffer, size_t n) {
  std::string_view line(buffer, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: a 1xx interim answer or the real one. Start over.
    hop->response.headers = Headers();
    hop->response.expectedContentLength = -1;
    auto sp = line.find(' ');
    // Takes the three characters after the first space: "HTTP/1.1 404 Not Found" gives 404, and
    // "HTTP/2 200" works as well. A line without a space gives 0.
    hop->response.statusCode =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    return n;
  }
  std::string trimmed = trim(line);
  if (trimmed.empty()) {
    long status = hop->response.statusCode;
    if (status < 200) return n;  // interim answer; the real head follows
    hop->headDone = true;
    // A 3xx without a Location has nowhere to go, and 304 is an answer in itself, so both reach
    // the receiver as final responses.
    if (status >= 300 && status < 400 && status != 304 && hop->response.header("Location")) {
      hop->isRedirect = true;
      return n;
    }
    if (auto cl = hop->response.header("Content-Length")) {
      char* end = nullptr;
      long long v = std::strtoll(cl->c_str(), &end, 10);
      // The whole value must be a non-negative number; "12, 12" stops at the comma and leaves the
      // length at -1, meaning unknown.
      if (end && *end == '\0' && v >= 0) hop->response.expectedContentLength = v;
    }
    if (!hop->receiver->onResponse(hop->response)) {
      hop->receiverAborted = true;
      return 0;
    }
    return n;
  }
  auto colon = trimmed.find(':');
  if (colon != std::string::npos)
    hop->response.headers.add(trim(std::string_view(trimmed).substr(0, colon)),
                              trim(std::string_view(trimmed).substr(colon + 1)));
  return n;
}

size_t onHeader(char* buffer, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  return guarded(hop, [&] { return readHeader(hop, buffer, size * count); });
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t n = size * count;
  // The return type is spelled out because the branches return both size_t and int, which a lambda
  // cannot deduce as one type.
  return guarded(hop, [&]() -> size_t {
    // A redirect's body is dropped but counted as taken, so the hop finishes normally and the
    // receiver sees only the final body.
    if (hop->isRedirect) return n;
    if (!hop->receiver->onData(data, n)) {
      hop->receiverAborted = true;
      return 0;  // any other count makes curl stop with a write error
    }
    return n;
  });
}

// Turns curl's result into a TransportError whose text is curl's message, then the detail in
// parentheses and the address in square brackets. `osErrno` matters only for a failed connect,
// where it separates a network that is down or unreachable from a host that does not answer.
TransportError mapError(CURLcode code, long osErrno, const std::string& url, const char* detail) {
  using C = TransportError::Code;
  C c = C::other;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: c = C::timedOut; break;
    case CURLE_COULDNT_CONNECT:
      c = (osErrno == ENETUNREACH || osErrno == ENETDOWN) ? C::notConnectedToInternet : C::cannotConnectToHost;
      break;
    case CURLE_COULDNT_RESOLVE_HOST: c = C::cannotFindHost; break;
    case CURLE_COULDNT_RESOLVE_PROXY: c = C::dnsLookupFailed; break;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: c = C::networkConnectionLost; break;
    case CURLE_SSL_CONNECT_ERROR: c = C::secureConnectionFailed; break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: c = C::badURL; break;
    case CURLE_TOO_MANY_REDIRECTS: c = C::tooManyRedirects; break;
    case CURLE_WEIRD_SERVER_REPLY: c = C::badServerResponse; break;
    case CURLE_OUT_OF_MEMORY:
    case CURLE_AGAIN: c = C::resourceUnavailable; break;
    default: break;
  }
  std::string message = curl_easy_strerror(code);
  // The detail may quote the server, and the address may come from a server's Link or Location.
  if (detail && *detail) message += " (" + text::outsideText(detail) + ")";
  if (auto p = parseURL(url)) {
    // The address as requested, port included (a hub on a port of its own is told apart by it);
    // never its query, which may carry a signature.
    std::string host = p->host.find(':') != std::string::npos ? "[" + p->host + "]" : p->host;
    // An IPv6 host has its brackets back by now, so ::1 with port 8080 reads [::1]:8080.
    if (p->port) host += ":" + std::to_string(*p->port);
    message += " [" + text::outsideText(p->scheme + "://" + host + p->path) + "]";
  }
  return TransportError(c, static_cast<int>(code), message);
}

// Owns the header lines for one hop. curl keeps only the pointer given to CURLOPT_HTTPHEADER, so
// this must outlive the transfer.
struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
  void add(const std::string& s) { list = curl_slist_append(list, s.c_str()); }
};

// The handle is null when curl cannot create one; stream checks this and Multi before using
// either.
struct Easy {
  CURL* h = curl_easy_init();
  ~Easy() { curl_easy_cleanup(h); }
};
struct Multi {
  CURLM* h = curl_multi_init();
  ~Multi() { curl_multi_cleanup(h); }
};

}  // namespace

// curl's shared caches with one mutex per kind of data, so a DNS lookup does not wait for a TLS
// session. curl holds this object's address for the lock callbacks, so it must stay in place;
// Session keeps it behind a unique_ptr.
struct Session::Shared {
  CURLSH* handle = curl_share_init();
  std::mutex locks[CURL_LOCK_DATA_LAST];
  Shared() {
    // Without a share handle, stream leaves CURLOPT_SHARE unset and requests run without common
    // caches.
    if (!handle) return;
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &unlock);
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  // Runs before the mutexes are destroyed, as curl takes a lock through the callbacks while
  // cleaning up.
  ~Shared() {
    if (handle) curl_share_cleanup(handle);
  }
  // The access kind is ignored: readers take the mutex exclusively too.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }
};

void Headers::add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

// Searching from the back finds the latest value first; all() still lists earlier ones.
std::optional<std::string> Headers::get(std::string_view name) const {
  for (auto it = items_.rbegin(); it != items_.rend(); ++it)
    if (iequals(it->first, name)) return it->second;
  return std::nullopt;
}

Session::Session(SessionConfiguration configuration) : configuration_(std::move(configuration)) {
  // Must come before Shared, whose constructor already calls into curl.
  globalInit();
  shared_ = std::make_unique<Shared>();
}

// Defined here because the header only declares Shared, and unique_ptr needs the full type to
// delete it.
Session::~Session() = default;

// Each turn of the loop is one hop with fresh handles; only `url` and the redirect count carry
// over, while shared_ lets connections be reused. A receiver's exception leaves from here, on the
// caller's thread.
Session::StreamResult Session::stream(const Request& request, StreamReceiver& receiver) const {
  auto origin = parseURL(request.url);
  if (!origin) throw TransportError(TransportError::Code::badURL, CURLE_URL_MALFORMAT, "Malformed URL");
  if (origin->scheme != "http" && origin->scheme != "https")
    throw TransportError(TransportError::Code::badURL, CURLE_UNSUPPORTED_PROTOCOL, "Unsupported URL scheme");

  std::string url = request.url;
  for (int redirects = 0;; ++redirects) {
    cancellation::throwIfCancelled();
    auto here = parseURL(url);
    if (!here || (here->scheme != "http" && here->scheme != "https"))
      throw TransportError(TransportError::Code::badURL, CURLE_UNSUPPORTED_PROTOCOL, "Redirect to an unsupported URL");

    Easy easy;
    Multi multi;
    if (!easy.h || !multi.h)
      throw TransportError(TransportError::Code::resourceUnavailable, CURLE_OUT_OF_MEMORY, "Out of memory");
    Hop hop;
    hop.receiver = &receiver;
    char errorBuffer[CURL_ERROR_SIZE] = {0};

    CurlSlist headers;
    // Credentials go only to the origin they were given for; a redirect to a storage host
    // gets the request without them.
    bool sameAsOrigin = sameOrigin(*here, *origin);
    for (const auto& [k, v] : request.headers.all()) {
      if (!sameAsOrigin && iequals(k, "Authorization")) continue;
      headers.add(k + ": " + v);
    }
    // An empty value removes the Expect header curl might add itself, which would make it wait for
    // a 100 answer.
    headers.add("Expect:");

    CURL* h = easy.h;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    if (shared_->handle) curl_easy_setopt(h, CURLOPT_SHARE, shared_->handle);
    // Keeps curl from using signals for its time-outs, which does not work with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The loop follows redirects itself, so that headers and proxy are chosen anew for each hop.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "CorvaAudio");
    // Without this, curl would wait for a body that an answer to HEAD does not carry.
    if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    // Rounds up to whole seconds, so 0.2 becomes 1 and 2.5 becomes 3; a plain cast would turn 0.2
    // into 0, which switches curl's idle limit off. Zero or less means 60.
    long timeout = request.timeout > 0 ? static_cast<long>(request.timeout + 0.999) : 60L;
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, timeout);
    // An idle limit, like a request time-out: fail when nothing arrives for `timeout` seconds.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, timeout);

    // A proxy would reach a loopback address on its own machine, not on this one: requests to the
    // loopback interface always go direct.
    std::string proxy;
    if (configuration_.proxies && !isLoopback(here->host)) {
      // The hop's own scheme picks the proxy, so a redirect from http to https can change it; the
      // proxy itself is spoken to over plain http either way.
      const auto& p = here->scheme == "https" ? configuration_.proxies->https : configuration_.proxies->http;
      if (p) proxy = "http://" + p->host + ":" + std::to_string(p->port);
    }
    // Only the configured proxies apply, never curl's own reading of the environment.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());

    curl_multi_add_handle(multi.h, h);
    bool cancelled = false, tickAborted = false;
    int running = 1;
    while (running > 0) {
      if (curl_multi_perform(multi.h, &running) != CURLM_OK) break;
      // Checked before cancellation and the tick, so a transfer that has just completed is not
      // reported as cancelled or aborted.
      if (running == 0) break;
      if (cancellation::isCancelled()) {
        cancelled = true;
        break;
      }
      if (!receiver.onTick()) {
        tickAborted = true;
        break;
      }
      // Sleeps at most 100 ms, which bounds how late a cancellation is noticed. Socket activity
      // ends the wait early, so ticks come faster while data flows.
      curl_multi_poll(multi.h, nullptr, 0, 100, nullptr);
    }
    CURLcode result = CURLE_OK;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.h, &queued))
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    char* redirectURL = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirectURL);
    // Copied because curl owns the string and frees it with the easy handle at the end of this
    // turn.
    std::string nextURL = redirectURL ? redirectURL : "";
    long osErrno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
    curl_multi_remove_handle(multi.h, h);

    hop.response.url = url;
    // The order matters: an exception or abort in a callback also makes curl report an error, so
    // these causes are checked before `result`, or they would surface as a transport failure.
    if (hop.thrown) std::rethrow_exception(hop.thrown);
    if (cancelled) throw CancellationError();
    if (tickAborted || hop.receiverAborted) return {hop.response, true};
    if (result != CURLE_OK) throw mapError(result, osErrno, url, errorBuffer);
    if (!hop.headDone) throw TransportError(TransportError::Code::badServerResponse, CURLE_GOT_NOTHING, "No response");
    if (!hop.isRedirect) return {hop.response, false};

    // With maxRedirects at 10, ten redirects are followed; the eleventh arrives with `redirects`
    // at 10, and 11 > 10 throws.
    if (redirects + 1 > configuration_.maxRedirects)
      throw TransportError(TransportError::Code::tooManyRedirects, CURLE_TOO_MANY_REDIRECTS, "Too many redirects");
    // Used when curl offers no redirect URL. isRedirect is set only when a Location header was
    // present, so there is a value to read.
    if (nextURL.empty()) {
      auto resolved = resolveReference(url, *hop.response.header("Location"));
      if (!resolved) throw TransportError(TransportError::Code::badURL, CURLE_URL_MALFORMAT, "Bad redirect location");
      nextURL = *resolved;
    }
    url = nextURL;
  }
}

// Replaces what `body` held. If the call throws, `body` keeps the bytes received up to then.
Response Session::fetch(const Request& request, std::string& body) const {
  struct Collect : StreamReceiver {
    std::string* body;
    int64_t limit = 0;
    bool tooLarge = false;
    bool onResponse(const Response&) override { return true; }
    bool onData(const char* data, size_t size) override {
      // Tested before appending, so the limit is not passed even briefly: with a limit of 100 and
      // 90 bytes held, a chunk of 16 is refused and the body stays at 90.
      if (limit > 0 && static_cast<int64_t>(body->size() + size) > limit) {
        tooLarge = true;
        return false;
      }
      body->append(data, size);
      return true;
    }
  } collect;
  body.clear();
  collect.body = &body;
  collect.limit = request.maxBodyBytes;
  auto result = stream(request, collect);
  // onData refuses data only for size, so this turns stream's quiet abort into an error instead of
  // returning a cut-off body.
  if (collect.tooLarge)
    throw TransportError(TransportError::Code::other, CURLE_FILESIZE_EXCEEDED,
                         "Response body larger than " + std::to_string(request.maxBodyBytes) + " bytes");
  return result.response;
}

// Reads fields at fixed offsets: day at 5, month at 8, year at 12, time at 17, zone at 26. Text
// that does not fit gives nothing rather than a guess.
std::optional<int64_t> parseHTTPDate(const std::string& text) {
  // "EEE, dd MMM yyyy HH:mm:ss zzz"
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The zone starts at 26 and takes three characters, hence 29; past this check the fixed indexes
  // below stay inside the text.
  if (text.size() < 29) return std::nullopt;
  bool dayOk = false;
  for (auto d : days)
    if (text.compare(0, 3, d) == 0) dayOk = true;
  if (!dayOk || text.compare(3, 2, ", ") != 0) return std::nullopt;
  // Reads exactly `n` digits, so a day must be written "08", not "8"; one other character fails
  // the field.
  auto digits = [&](size_t at, size_t n) -> std::optional<int> {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  auto day = digits(5, 2);
  if (!day || text[7] != ' ') return std::nullopt;
  int month = -1;
  for (int m = 0; m < 12; ++m)
    if (text.compare(8, 3, months[m]) == 0) month = m;
  if (month < 0 || text[11] != ' ') return std::nullopt;
  auto year = digits(12, 4);
  if (!year || text[16] != ' ') return std::nullopt;
  auto hh = digits(17, 2), mm = digits(20, 2), ss = digits(23, 2);
  if (!hh || !mm || !ss || text[19] != ':' || text[22] != ':' || text[25] != ' ') return std::nullopt;
  // Taken to the end of the text, so anything after the zone is rejected too.
  std::string zone = text.substr(26);
  if (zone != "GMT" && zone != "UTC") return std::nullopt;
  // Second 60 is let through for leap seconds; timegm carries it over, so 23:59:60 becomes
  // midnight of the next day.
  if (*day < 1 || *day > 31 || *hh > 23 || *mm > 59 || *ss > 60) return std::nullopt;
  std::tm t{};
  t.tm_year = *year - 1900;
  t.tm_mon = month;
  t.tm_mday = *day;
  t.tm_hour = *hh;
  t.tm_min = *mm;
  t.tm_sec = *ss;
  // timegm reads the fields as UTC; mktime would shift the result by the machine's time zone.
  return static_cast<int64_t>(timegm(&t));
}

}  // namespace platform::http

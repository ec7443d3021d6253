/*
 * Answers requests with whole responses, logs them and acts out injected faults. Exchange::send is
 * the common way out: it records the status and then writes head and body. answerFaults builds on
 * it and tells the caller whether the request is already dealt with. Log writers share one file,
 * so each line is appended under a lock.
 */
#include "tools/local-hub/Hub.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <thread>

namespace localhub {

void RequestLog::record(const HttpRequest& req, int status) {
  if (file_.empty()) return;
  std::string line = req.method + " " + req.target + " " + std::to_string(status);
  // The range headers are logged only when present, so a resumed download can be told from a fresh
  // one.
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
  if (!req.local.empty() && req.local != bindAddress_) line += " local=" + req.local;
  line += "\n";
  std::lock_guard lock(mutex_);
  std::ofstream out(file_, std::ios::app);
  out << line;
}

void Exchange::send(int status, const std::string& contentType, const std::string& body, Headers extra) {
  extra.emplace_back("Content-Type", contentType);
  // Logged before the first byte goes out, so a client that has its answer can already find the
  // line in the log.
  hub.log.record(req, status);
  sendAll(fd, head(status, extra, static_cast<int64_t>(body.size())));
  // A HEAD answer still states the length the body would have, but must not carry the body.
  if (req.method != "HEAD") sendAll(fd, body);
}

std::string Exchange::hostBase(const std::string& hostOverride) const {
  std::string host = req.header("host");
  if (host.empty()) host = hub.options.bindAddress + ":" + std::to_string(hub.options.port);
  if (!hostOverride.empty()) {
    auto colon = host.rfind(':');
    std::string port = colon == std::string::npos ? "" : host.substr(colon);
    host = hostOverride + port;
  }
  return "http://" + host;
}

// Common faults that replace the whole answer.
bool Exchange::answerFaults(const std::vector<Fault>& faults) {
  // A delay does not answer the request; it is waited out first and combines with the faults
  // below. Among those the first match in this order wins, whatever their order in the fault file.
  if (auto f = findFault(faults, "delay")) {
    double s = f->args.empty() ? 1 : std::atof(f->args[0].c_str());
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
  }
  if (findFault(faults, "drop")) {
    // Status 0 in the log marks a request that got no answer. Returning true keeps the caller from
    // sending one.
    hub.log.record(req, 0);
    return true;
  }
  if (auto f = findFault(faults, "status")) {
    int status = f->args.empty() ? 500 : std::atoi(f->args[0].c_str());
    Headers extra;
    if (auto ra = f->named.find("retry-after"); ra != f->named.end()) {
      std::string v = ra->second;
      // "date+5" becomes the HTTP date five seconds from now; other values, such as plain seconds,
      // are sent as given.
      if (v.rfind("date+", 0) == 0) v = httpDate(std::time(nullptr) + std::atol(v.c_str() + 5));
      for (auto& c : v)
        if (c == '_') c = ' ';
      extra.emplace_back("Retry-After", v);
    }
    send(status, "application/json", "{\"error\":\"injected\"}", extra);
    return true;
  }
  if (auto f = findFault(faults, "body")) {
    std::string body;
    if (!f->args.empty()) {
      // A file that cannot be opened gives an empty body, still with the chosen status.
      std::ifstream in(f->args[0], std::ios::binary);
      body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    int status = 200;
    if (auto st = f->named.find("status"); st != f->named.end()) status = std::atoi(st->second.c_str());
    std::string type = "application/json";
    if (auto t = f->named.find("type"); t != f->named.end()) type = t->second;
    send(status, type, body);
    return true;
  }
  if (findFault(faults, "html")) {
    send(200, "text/html; charset=utf-8",
         "<!DOCTYPE html>\n<html><head><title>Sign in</title></head><body>Log in to continue</body></html>\n");
    return true;
  }
  // Here the content type claims a binary file and the page starts with spaces, so a client can
  // notice the HTML only by looking into the body.
  if (findFault(faults, "html-octet")) {
    send(200, "application/octet-stream",
         "  <!doctype html>\n<html><body>Service temporarily unavailable</body></html>\n");
    return true;
  }
  return false;
}

}  // namespace localhub

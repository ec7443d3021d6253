/*
 * Sends messages to syslog and decides which types qualify. The threshold is read from the
 * environment once, on first use, and stays fixed for the process; write does not consult it, so
 * filtering rests with callers asking isEnabled.
 */
#include "platform/log/SystemLog.h"

#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace platform::log {
namespace {

struct Threshold {
  bool off = false;
  LogType minimum = LogType::defaultType;
};

// An unset or unrecognised value keeps the default threshold; matching is case-sensitive.
Threshold readThreshold() {
  Threshold t;
  const char* v = std::getenv("VANTREL_SYSLOG_LEVEL");
  if (v == nullptr) return t;
  std::string s(v);
  if (s == "debug")
    t.minimum = LogType::debug;
  else if (s == "info")
    t.minimum = LogType::info;
  else if (s == "default")
    t.minimum = LogType::defaultType;
  else if (s == "error")
    t.minimum = LogType::error;
  else if (s == "fault")
    t.minimum = LogType::fault;
  else if (s == "off")
    t.off = true;
  return t;
}

const Threshold& threshold() {
  static const Threshold t = readThreshold();
  return t;
}

int priority(LogType type) {
  switch (type) {
    case LogType::debug: return LOG_DEBUG;
    case LogType::info: return LOG_INFO;
    case LogType::defaultType: return LOG_NOTICE;
    case LogType::error: return LOG_ERR;
    case LogType::fault: return LOG_CRIT;
  }
  return LOG_NOTICE;
}

}  // namespace

bool isEnabled(LogType type) {
  const Threshold& t = threshold();
  // Relies on LogType being declared from least to most severe; reordering it would change what is
  // sent.
  return !t.off && static_cast<int>(type) >= static_cast<int>(t.minimum);
}

void write(LogType type, std::string_view subsystem, std::string_view category, std::string_view message) {
  static std::once_flag opened;
  // openlog may keep the identity pointer, so it must outlive the call, as a literal does.
  // LOG_NDELAY connects now rather than at the first message.
  std::call_once(opened, [] { openlog("vantrel-av", LOG_PID | LOG_NDELAY, LOG_USER); });
  // The message is an argument of "%s", never a format of its own.
  std::string text;
  text.reserve(subsystem.size() + category.size() + message.size() + 4);
  text.append("[").append(subsystem).append(":").append(category).append("] ").append(message);
  syslog(priority(type), "%s", text.c_str());
}

}  // namespace platform::log

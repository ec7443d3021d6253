/*
 * Sends messages at or above a minimum level to the system log, if it has their type enabled, and
 * mirrors warnings and worse to standard error. log works on a snapshot of the process-wide
 * configuration, so a setter called meanwhile affects later messages only. The configuration and
 * the default subsystem have separate mutexes. A logger copies the subsystem when it is built, so
 * a new default does not reach existing loggers.
 */
#include "engine/shared/AppLogger.h"

#include <unistd.h>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/log/Console.h"
#include "platform/log/SystemLog.h"

namespace corva {
namespace {

// These function-local statics are built on first use, so loggers created during static
// initialisation can already rely on them.
std::mutex& configMutex() {
  static std::mutex m;
  return m;
}
AppLogger::Configuration& config() {
  static AppLogger::Configuration c;
  return c;
}
std::mutex& subsystemMutex() {
  static std::mutex m;
  return m;
}
std::string& subsystemValue() {
  static std::string s = "ai.corva.audio";
  return s;
}

platform::log::LogType logType(AppLogger::Level level) {
  using T = platform::log::LogType;
  switch (level) {
    case AppLogger::Level::debug: return T::debug;
    case AppLogger::Level::info: return T::info;
    case AppLogger::Level::notice: return T::defaultType;
    // Warnings share the error type in the system log; only the console label tells them apart.
    case AppLogger::Level::warning:
    case AppLogger::Level::error: return T::error;
    case AppLogger::Level::fault: return T::fault;
  }
  return T::defaultType;
}

// Writes the last two digits of a non-negative number: 7 gives 07, 123 gives 23.
void two(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + (v / 10) % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

AppLogger::AppLogger(std::string category) : subsystem_(defaultSubsystem()), category_(std::move(category)) {}
AppLogger::AppLogger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

std::optional<AppLogger::Level> AppLogger::levelFromRaw(int raw) {
  // These bounds mirror the Level enumeration and must grow with it, as the cast itself checks
  // nothing.
  if (raw < 0 || raw > 5) return std::nullopt;
  return static_cast<Level>(raw);
}

const char* AppLogger::consoleLabel(Level level) {
  switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::notice: return "NOTICE";
    case Level::warning: return "WARN";
    case Level::error: return "ERROR";
    case Level::fault: return "FAULT";
  }
  return "";
}

// For example, a warning at 9:05:03 in category DownloadUtils becomes "[09:05:03] [WARN]
// [CorvaAudio.DownloadUtils] " followed by the message and a line break.
std::string AppLogger::consoleLine(Level level, const std::string& category, const std::string& message, int hour,
                                   int minute, int second) {
  std::string line;
  line.reserve(32 + category.size() + message.size());
  line += '[';
  two(line, hour);
  line += ':';
  two(line, minute);
  line += ':';
  two(line, second);
  line += "] [";
  line += consoleLabel(level);
  line += "] [CorvaAudio.";
  line += category;
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

void AppLogger::log(Level level, const std::string& message) const {
  Configuration c;
  {
    std::lock_guard lock(configMutex());
    // Copied, so the mutex is free again before any output is written.
    c = config();
  }
  // Applies to both outputs: with the minimum at error, warnings vanish from the console too.
  if (static_cast<int>(level) < static_cast<int>(c.minimumLevel)) return;
  auto type = logType(level);
  if (platform::log::isEnabled(type)) platform::log::write(type, subsystem_, category_, message);
  if (!c.mirrorsToConsole || static_cast<int>(level) <= static_cast<int>(Level::notice)) return;

  std::time_t now = std::time(nullptr);
  std::tm local{};
  // The reentrant variant, because several threads may log at once.
  localtime_r(&now, &local);
  std::string line = consoleLine(level, category_, message, local.tm_hour, local.tm_min, local.tm_sec);
  int err = platform::log::writeStderr(line);
  if (err != 0) {
    // Tries standard output instead; a failure there is ignored, as no channel is left to report
    // it.
    std::string fallback = "Failed to write to stderr: ";
    fallback += std::strerror(err);
    fallback += '\n';
    (void)platform::log::writeAll(STDOUT_FILENO, fallback);
  }
}

AppLogger::Level AppLogger::minimumLevel() {
  std::lock_guard lock(configMutex());
  return config().minimumLevel;
}
void AppLogger::setMinimumLevel(Level level) {
  std::lock_guard lock(configMutex());
  config().minimumLevel = level;
}
bool AppLogger::mirrorsToConsole() {
  std::lock_guard lock(configMutex());
  return config().mirrorsToConsole;
}
void AppLogger::setMirrorsToConsole(bool on) {
  std::lock_guard lock(configMutex());
  config().mirrorsToConsole = on;
}
std::string AppLogger::defaultSubsystem() {
  std::lock_guard lock(subsystemMutex());
  return subsystemValue();
}
void AppLogger::setDefaultSubsystem(std::string subsystem) {
  std::lock_guard lock(subsystemMutex());
  subsystemValue() = std::move(subsystem);
}

}  // namespace corva

#pragma once
// The engine's logging facade: every message to the system log under a subsystem and category,
// warnings and worse mirrored to standard error as one line each.
#include <optional>
#include <string>

namespace corva {

class AppLogger {
 public:
  enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

  struct Configuration {
    Level minimumLevel = Level::debug;
    bool mirrorsToConsole = true;
  };

  explicit AppLogger(std::string category);
  AppLogger(std::string subsystem, std::string category);

  void debug(const std::string& message) const { log(Level::debug, message); }
  void info(const std::string& message) const { log(Level::info, message); }
  void notice(const std::string& message) const { log(Level::notice, message); }
  void warning(const std::string& message) const { log(Level::warning, message); }
  void error(const std::string& message) const { log(Level::error, message); }
  void fault(const std::string& message) const { log(Level::fault, message); }
  void log(Level level, const std::string& message) const;

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  static Level minimumLevel();
  static void setMinimumLevel(Level level);
  static bool mirrorsToConsole();
  static void setMirrorsToConsole(bool on);
  static std::string defaultSubsystem();
  static void setDefaultSubsystem(std::string subsystem);

  // A level from its raw value; nothing outside 0 to 5.
  static std::optional<Level> levelFromRaw(int raw);
  static const char* consoleLabel(Level level);
  // The console mirror line for `message` at `level` logged at the given local time of day.
  static std::string consoleLine(Level level, const std::string& category, const std::string& message, int hour,
                                 int minute, int second);

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace corva

#pragma once
// The system's unified log on Linux: syslog(3), one identity per process, the subsystem and
// category carried in each message.
#include <string_view>

namespace platform::log {

enum class LogType { debug, info, defaultType, error, fault };

// Whether messages of this type reach the system log. By default only `defaultType` and worse
// are sent, so a run does not flood the journal with debug lines; VANTREL_SYSLOG_LEVEL
// ("debug", "info", "default", "error", "fault" or "off") moves the threshold.
bool isEnabled(LogType type);

void write(LogType type, std::string_view subsystem, std::string_view category, std::string_view message);

}  // namespace platform::log

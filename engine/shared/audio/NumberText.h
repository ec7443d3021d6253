#pragma once
// Numbers in log lines as the engine prints them: shortest round-trip form, and a whole-valued
// double keeps one decimal ("44100.0").
#include <charconv>
#include <cmath>
#include <string>

namespace corva {

inline std::string numberText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, ec == std::errc() ? end : buf);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace corva

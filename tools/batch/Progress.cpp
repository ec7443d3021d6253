/*
 * Formats the progress counts as one line of text, adding a rate and a time estimate when there is
 * something to derive them from.
 */
#include "tools/batch/Progress.h"

#include <cmath>
#include <cstdio>

namespace vantrel::batch {

namespace {

// Seconds and minutes round up: 89.2 gives "90 s", 91 gives "2 min" and 5400 gives "1.5 h".
std::string duration(double seconds) {
  char text[48];
  if (seconds < 90) {
    std::snprintf(text, sizeof text, "%.0f s", std::ceil(seconds));
  } else if (seconds < 5400) {
    std::snprintf(text, sizeof text, "%.0f min", std::ceil(seconds / 60));
  } else {
    std::snprintf(text, sizeof text, "%.1f h", seconds / 3600);
  }
  return text;
}

}  // namespace

std::string progressText(const ProgressCounts& c) {
  std::string s = std::to_string(c.done) + " done, " + std::to_string(c.failed) + " failed, " +
                  std::to_string(c.remaining) + " left";
  // Keeps both divisions below from dividing by zero.
  if (c.finishedHere == 0 || c.elapsedSeconds <= 0) return s;
  // 16 files in 300 s give 3.2 per minute; 19 remaining then take 356.25 s, shown as 6 min.
  const double perMinute = static_cast<double>(c.finishedHere) * 60 / c.elapsedSeconds;
  char rate[48];
  std::snprintf(rate, sizeof rate, perMinute < 10 ? "%.1f" : "%.0f", perMinute);
  s += std::string(" | ") + rate + " files/min";
  if (c.remaining > 0) s += " | about " + duration(static_cast<double>(c.remaining) * 60 / perMinute) + " left";
  return s;
}

}  // namespace vantrel::batch
